// One scripted device (offload_test_device) for a whole test program, on a
// free port of 127.0.0.1 without TLS, and the host configuration pointed at
// it: "zok_user.conf" lists the device and its port, and ZOK_CONFIG_PATH
// names the host's folder. On request the device link's own test daemon
// (which hands work queues to its test executor) listens on 127.0.0.2 at the
// same port. The host link and the runtime start once per process, so the
// devices are started on first use and stopped after the last test. The
// service log of the test process is the one of TestLog.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../../common/tests/offload_test_log.h"
#include "link_test_daemon_process.h"
#include "temp_dir.h"
#include "zok_common_config.h"

namespace HostTest {

class TestDeviceEnv : public ::testing::Environment {
public:
    // The device, started on the first call; every test that needs it calls this first.
    static TestDeviceEnv& Get()
    {
        static TestDeviceEnv* env = [] {
            auto* made = new TestDeviceEnv;
            ::testing::AddGlobalTestEnvironment(made);
            made->Start();
            return made;
        }();
        return *env;
    }

    void TearDown() override
    {
        device->Stop();
        if (linkDaemon != nullptr) {
            // Stopped, not killed, so it stops its executors.
            linkDaemon->Stop();
        }
    }

    // The device link's test daemon on 127.0.0.2, started on the first call.
    ZokTest::TestDaemon& LinkDaemon()
    {
        if (linkDaemon == nullptr) {
            linkDaemonDir.Write("zok_offload.conf", "{\"listen_ip\": \"127.0.0.2\", \"communication_port\": " +
                                                        std::to_string(port) +
                                                        ", \"target_tls_switch\": 0, \"ip_white_list_switch\": 0}");
            linkDaemon = std::make_unique<ZokTest::TestDaemon>(linkDaemonDir.Path());
            EXPECT_TRUE(linkDaemon->Start({"--work-dir", linkDaemonDir.MakeDir("dev")})) << linkDaemon->ServiceLog();
        }
        return *linkDaemon;
    }

    const std::string& HostDir() const { return hostDir.Path(); }
    int Port() const { return port; }
    std::string DeviceLog() const { return device->ServiceLog(); }
    // Waits (at most 10 s) until the device has logged `text` after the
    // first `from` bytes of its log: true once it has.
    bool WaitForDeviceLog(const std::string& text, size_t from = 0) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (DeviceLog().find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Extra members of the host's "zok_user.conf", written before the host reads it.
    static std::string& HostConfigExtra()
    {
        static std::string extra;
        return extra;
    }

private:
    TestDeviceEnv() = default;

    void Start()
    {
        OffloadTest::TestLog::Get();
        constexpr int kPortPicks = 3;
        for (int pick = 0; pick < kPortPicks; ++pick) {
            port = ZokTest::FreePort();
            deviceDir.Write("zok_offload.conf", "{\"listen_ip\": \"127.0.0.1\", \"communication_port\": " +
                                                    std::to_string(port) +
                                                    ", \"target_tls_switch\": 0, \"ip_white_list_switch\": 0}");
            device = std::make_unique<ZokTest::TestDaemon>(deviceDir.Path(), "offload_test_device");
            if (device->Start()) {
                break;
            }
            ASSERT_NE(device->ServiceLog().find("Address already in use"), std::string::npos) << device->ServiceLog();
        }
        hostDir.Write("zok_user.conf", "{\"offload_iplist\": \"127.0.0.1\", \"communication_port\": " +
                                           std::to_string(port) + ", \"host_tls_switch\": 0" + HostConfigExtra() +
                                           "}");
        setenv("ZOK_CONFIG_PATH", hostDir.Path().c_str(), 1);
        ASSERT_TRUE(Zok::ZokCommonConfigInit(Zok::CONFIG_READ_HOST));
    }

    ZokTest::TempDir hostDir;
    ZokTest::TempDir deviceDir;
    ZokTest::TempDir linkDaemonDir;
    int port = 0;
    std::unique_ptr<ZokTest::TestDaemon> device;
    std::unique_ptr<ZokTest::TestDaemon> linkDaemon;
};

}  // namespace HostTest
