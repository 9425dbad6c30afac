// The fixture of the end-to-end tests: zok_daemon from a device layout with
// TLS and the white list on, zok_executor started through our launch script
// with the device binding library installed, and hosts on the public C API
// in processes of their own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../../../communication/tests/target/link_test_client.h"
#include "../../../../communication/tests/target/link_test_data_frames.h"
#include "daemon_test_frames.h"
#include "daemon_test_layout.h"
#include "zok_host_offload_if.h"

namespace EndToEnd {

using DaemonTest::ChildRun;
using DaemonTest::DaemonProcess;
using DaemonTest::DeviceLayout;
using DaemonTest::Exists;
using DaemonTest::ModeOf;
using DaemonTest::WaitFor;

constexpr uint32_t kTag = 7;
const std::string kApp = "e2e_app";
constexpr uint64_t kBytes = 4096;

// The command line of a process, its words joined by blanks.
inline std::string CommandLine(pid_t pid)
{
    std::string text = ZokTest::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// Threads of a process that wait in a sleep call.
inline int SleepingThreads(pid_t pid)
{
    int sleeping = 0;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), closedir);
    while (dir != nullptr) {
        dirent* entry = readdir(dir.get());
        if (entry == nullptr) {
            break;
        }
        if (ZokTest::ReadFile(tasks + "/" + entry->d_name + "/wchan").find("nanosleep") != std::string::npos) {
            ++sleeping;
        }
    }
    return sleeping;
}

// The calls of one context: device memory, a copy there and back. The
// failure names who, when given.
inline std::string UseContext(ZokCtxHandle ctx, const std::string& who = "")
{
    std::vector<uint8_t> out(kBytes, 0x5A);
    std::vector<uint8_t> back(kBytes, 0);
    ZokDevPtr ptr = 0;
    if (ZokCtxSetCurrent(ctx) != 0 || ZokMemAlloc(kBytes, &ptr) != 0 || ZokMemcpyH2D(ptr, out.data(), kBytes) != 0 ||
        ZokMemcpyD2H(back.data(), ptr, kBytes) != 0 || back != out || ZokMemFree(ptr) != 0) {
        return (who.empty() ? "" : who + "'s ") + "context calls failed; ";
    }
    return "";
}

// A context of app on tag (0: a fresh tag) on the device at 127.0.0.1; null
// when it could not be made.
inline ZokCtxHandle SharedContext(uint32_t tag, const std::string& app)
{
    ZokDeviceHandle device = nullptr;
    ZokCtxHandle ctx = nullptr;
    if (ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, "127.0.0.1", 9, &device) != 0 ||
        ZokCtxShareCreate(device, &ctx, tag, app.c_str()) != 0) {
        return nullptr;
    }
    return ctx;
}

// With holdUntil, says "<holdUntil>.ready", holds ctx until holdUntil exists
// and uses it again; then releases it: the failures of who.
inline std::string HoldAndRelease(ZokCtxHandle ctx, const std::string& who, const std::string& holdUntil)
{
    std::string failures;
    if (!holdUntil.empty()) {
        std::ofstream(holdUntil + ".ready").put('r');
        WaitFor([&] { return Exists(holdUntil); }, std::chrono::seconds(60));
        failures += UseContext(ctx, who);
    }
    return failures + (ZokCtxRelease(ctx) == 0 ? "" : who + "'s release failed; ");
}

// A host whose context on tag of app is used, held as HoldAndRelease holds
// it, and released: its failures.
inline std::string HoldContext(uint32_t tag, const std::string& app, const std::string& releaseFile)
{
    ZokCtxHandle ctx = SharedContext(tag, app);
    if (ctx == nullptr) {
        return app + "'s context not created";
    }
    std::string failures = UseContext(ctx, app);
    return failures + HoldAndRelease(ctx, app, releaseFile);
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        layout.InstallExecutor();
        cgroups = layout.PrepareCgroupRoots();
        ASSERT_TRUE(layout.UseTls(pki));
        ASSERT_TRUE(layout.UseWhiteList("127.0.0.1"));
        ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
        hostDir = layout.HostConfig("host", pki.client, pki.ca.Cert().certPem);
        ASSERT_FALSE(hostDir.empty());
    }
    void TearDown() override { EXPECT_EQ(daemon.Stop(), 0); }

    // body in a host process of its own (the host runtime starts once per process).
    std::unique_ptr<ChildRun> Host(const std::function<std::string()>& body)
    {
        std::string dir = hostDir;
        return std::make_unique<ChildRun>([=] {
            setenv("ZOK_CONFIG_PATH", dir.c_str(), 1);
            return body();
        });
    }

    // A host whose context of kTag calls sleep(20) on the device; once one
    // of the executor's threads sleeps in it, executor is that executor's
    // process (-1 when the call never got there). After the call `after`
    // gets its status and the context and gives the host's failures.
    std::unique_ptr<ChildRun> HostSleepingOnTheDevice(
        pid_t& executor, const std::function<std::string(ZokOffloadStatus, ZokDeviceHandle, ZokCtxHandle)>& after)
    {
        std::string callFile = layout.root.File("calling");
        auto host = Host([&] {
            ZokDeviceHandle device = nullptr;
            ZokCtxHandle ctx = nullptr;
            ZokImageHandle image = nullptr;
            ZokFunc sleeper = 0;
            static const char name[] = "libc";
            if (ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, "127.0.0.1", 9, &device) != 0 ||
                ZokCtxShareCreate(device, &ctx, kTag, kApp.c_str()) != 0 ||
                ZokImageLoad(name, sizeof(name), &image) != 0 || ZokImageGetFunction(image, "sleep", &sleeper) != 0) {
                return std::string("set-up failed");
            }
            std::ofstream(callFile).put('c');
            void* args[1] = {reinterpret_cast<void*>(uintptr_t{20})};
            ZokOffloadStatus call = ZokOffloadRun(nullptr, sleeper, args, 1);
            return after(call, device, ctx);
        });
        executor = -1;
        if (WaitFor([&] { return Exists(callFile); }, std::chrono::seconds(30))) {
            pid_t pid = static_cast<pid_t>(std::atoi(PidText(kTag).c_str()));
            // The call has reached the executor: one of its threads sleeps in it.
            if (pid > 0 && WaitFor([&] { return SleepingThreads(pid) > 0; }, std::chrono::seconds(15))) {
                executor = pid;
            }
        }
        return host;
    }

    // Work-queue ids the daemon grants right now: each granted id is held by
    // its connection until all are asked for, then given back by closing.
    int TakeableIds()
    {
        constexpr int kIds = 400;
        ZokTest::ClientTls tls{layout.root.Write("probe/client.crt", pki.client.certPem),
                               layout.root.Write("probe/client.key", pki.client.keyPem), layout.Conf() + "/ca.crt"};
        std::vector<std::unique_ptr<ZokTest::LinkTestClient>> held;
        int granted = 0;
        for (int i = 0; i < kIds; ++i) {
            auto client = std::make_unique<ZokTest::LinkTestClient>();
            ZokTest::LinkAnswer answer;
            if (client->Connect(layout.Port(), "127.0.0.1", &tls) && client->Send(ZokTest::GetQueueFrame(1)) &&
                client->ReadAnswer(answer, 5000) == ZokTest::LinkTestClient::Read::Answer && answer.status == 0) {
                ++granted;
            }
            held.push_back(std::move(client));
        }
        return granted;
    }

    std::string PidText(uint32_t tag) const { return ZokTest::ReadFile(layout.PidFile(DeviceLayout::CurrentUser(), tag)); }

    // Lets a holder of HoldContext go and waits until the executor of tag
    // has ended (the daemon removed its pid file): the holder's failures.
    std::string ReleaseAndAwaitEnd(ChildRun& holder, const std::string& release, uint32_t tag)
    {
        std::ofstream(release).put('r');
        std::string failures = holder.Finish();
        bool ended = WaitFor([&] { return !Exists(layout.PidFile(DeviceLayout::CurrentUser(), tag)); },
                             std::chrono::seconds(30));
        return failures + (ended ? "" : "the executor did not end");
    }

    // A host holding a used context of kTag: it says "<release>.ready" and
    // waits for the test to write releaseFile, then `finish` ends with the
    // context and gives the host's failures.
    std::unique_ptr<ChildRun> HostHoldingContext(const std::string& releaseFile,
                                                 const std::function<std::string(ZokCtxHandle)>& finish)
    {
        auto host = Host([=] {
            ZokCtxHandle ctx = SharedContext(kTag, kApp);
            if (ctx == nullptr) {
                return std::string("context not created");
            }
            std::string failures = UseContext(ctx);
            std::ofstream(releaseFile + ".ready").put('r');
            WaitFor([&] { return Exists(releaseFile); }, std::chrono::seconds(30));
            return failures + finish(ctx);
        });
        EXPECT_TRUE(WaitFor([&] { return Exists(releaseFile + ".ready"); }, std::chrono::seconds(30)));
        return host;
    }

    // The certificate, key and CA of a host that speaks the link itself.
    ZokTest::ClientTls RawHostTls()
    {
        return ZokTest::ClientTls{layout.root.Write("raw/client.crt", pki.client.certPem),
                                  layout.root.Write("raw/client.key", pki.client.keyPem), layout.Conf() + "/ca.crt"};
    }

    // A work queue of kTag for a host that speaks the link itself: granted
    // on host's connection, handed to the executor, and the data channel's
    // handshake run. The queue's id, 0 when a step failed.
    uint64_t OpenRawQueue(ZokTest::LinkTestClient& host, const ZokTest::ClientTls& tls)
    {
        using Read = ZokTest::LinkTestClient::Read;
        ZokTest::LinkAnswer granted;
        ZokTest::LinkAnswer init;
        ZokTest::LinkTestClient control;
        bool ok = host.Connect(layout.Port(), "127.0.0.1", &tls) && host.Send(ZokTest::GetQueueFrame(1)) &&
                  host.ReadAnswer(granted, kAnswerWaitMs) == Read::Answer && granted.status == 0 &&
                  control.Connect(layout.Port(), "127.0.0.1", &tls) &&
                  control.Send(DaemonTest::InitDeviceFrame(static_cast<uint32_t>(granted.result), kTag, kApp)) &&
                  control.ReadAnswer(init, kAnswerWaitMs) == Read::Answer && init.status == 0 &&
                  host.Rehandshake(tls);
        return ok ? granted.result : 0;
    }

    // A host on the public C API that copies kBytes to the device and back,
    // again and again, until the file `stop` exists: it writes stop +
    // ".ready" once its context works, and its slowest round trip, in ms, to
    // stop + ".slowest" (SlowestCallMs). Its result names failed calls.
    std::unique_ptr<ChildRun> CopyingHost(const std::string& stop)
    {
        return Host([=] {
            ZokDeviceHandle device = nullptr;
            ZokCtxHandle ctx = nullptr;
            ZokDevPtr ptr = 0;
            if (ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, "127.0.0.1", 9, &device) != 0 ||
                ZokCtxShareCreate(device, &ctx, kTag, kApp.c_str()) != 0 || ZokCtxSetCurrent(ctx) != 0 ||
                ZokMemAlloc(kBytes, &ptr) != 0) {
                return std::string("set-up failed");
            }
            std::ofstream(stop + ".ready").put('r');
            std::vector<uint8_t> out(kBytes, 0x5A);
            std::vector<uint8_t> back(kBytes, 0);
            int failed = 0;
            int64_t slowestMs = 0;
            while (!Exists(stop)) {
                auto start = std::chrono::steady_clock::now();
                if (ZokMemcpyH2D(ptr, out.data(), kBytes) != 0 || ZokMemcpyD2H(back.data(), ptr, kBytes) != 0 ||
                    back != out) {
                    ++failed;
                }
                slowestMs = std::max<int64_t>(slowestMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             std::chrono::steady_clock::now() - start).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::ofstream(stop + ".slowest") << slowestMs;
            (void)ZokMemFree(ptr);
            (void)ZokCtxRelease(ctx);
            return failed == 0 ? std::string() : std::to_string(failed) + " calls failed";
        });
    }

    static int64_t SlowestCallMs(const std::string& stop)
    {
        return std::atoll(ZokTest::ReadFile(stop + ".slowest").c_str());
    }

    // Long enough for any answer of the daemon or the executor.
    static constexpr int kAnswerWaitMs = 10000;
    // Ids of queues that share one send thread; granted lowest first.
    static constexpr uint64_t firstSendGroup = 4;

    ZokTest::TestPki pki;
    DeviceLayout layout;
    std::vector<std::string> cgroups;
    DaemonProcess daemon{layout};
    std::string hostDir;
};

}  // namespace EndToEnd
