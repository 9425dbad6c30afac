// The in-process device service, started by ZokOffloadDeviceLibInit in a
// process of its own (the library probe, no JVM): one start per process
// whose result every later call gets, channel 0 served by "zok_manager", a
// queue thread per InitDevice, image slots that answer LoadImage without any
// transfer, and an exit that ends the service.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "offload_buffer.h"
#include "probe_process.h"
#include "service_host.h"
#include "temp_dir.h"
#include "thread_use.h"

namespace {

using namespace std::chrono_literals;
using ZokTest::HostQueue;
using ZokTest::LinkAnswer;
using ZokTest::ProbeProcess;
using ZokTest::ServiceLayout;


// The names of a process's threads.
std::multiset<std::string> ThreadNames(pid_t pid)
{
    std::multiset<std::string> names;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string name = ZokTest::ReadFile(tasks + "/" + entry->d_name + "/comm");
        if (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        names.insert(name);
    }
    closedir(dir);
    return names;
}

ProbeProcess StartProbe(const ServiceLayout& layout)
{
    return ProbeProcess({ZOK_TEST_LIBRARY_PROBE}, layout.Env(), layout.Root());
}

// Descriptors the process holds open.
// The open descriptors of a process, each as "number->what it is", so a
// number reused for something else counts as another descriptor.
std::set<std::string> OpenDescriptors(pid_t pid)
{
    std::set<std::string> open;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(fds.c_str()), closedir);
    while (dir != nullptr) {
        dirent* entry = readdir(dir.get());
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[256] = {};
        ssize_t length = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
        if (length >= 0) {
            open.insert(std::string(entry->d_name) + "->" + target);
        }
    }
    return open;
}

// Descriptors open now that were not open at the start, by what they are.
std::multiset<std::string> Added(const std::set<std::string>& atStart, const std::set<std::string>& now)
{
    std::multiset<std::string> added;
    for (const std::string& entry : now) {
        if (atStart.count(entry) == 0) {
            added.insert(entry.substr(entry.find("->") + 2));
        }
    }
    return added;
}

TEST(DeviceLibrary, StartsOnceAndEveryLaterCallGetsTheFirstResult)
{
    struct Case {
        std::string name;
        bool withBinding;
        // Replaces the layout's configuration when not empty.
        std::string config;
        int result;
        // Logged once: the start ran once.
        std::string line;
        // Channel 0 answered by the loop thread.
        bool serves;
    };
    const std::vector<Case> cases = {
        {"started", true, "", 0, "The daemon is initialized successfully. MainLoop starts!", true},
        {"no device binding library", false, "", 1003, "get image c path failed, path=", true},
        {"configuration not JSON", true, "{", 1010, "ZokCommonConfigInit error, please check", false},
    };
    for (const Case& c : cases) {
        ServiceLayout layout(c.withBinding);
        if (!c.config.empty()) {
            layout.WriteConfig(c.config);
        }
        ProbeProcess probe = StartProbe(layout);
        ASSERT_TRUE(probe.Started()) << c.name;
        std::string expected = std::to_string(c.result);
        EXPECT_EQ(probe.Ask("start", ZokTest::kProbeStartLimit), expected) << c.name;
        EXPECT_EQ(probe.Ask("start", ZokTest::kProbeStartLimit), expected) << c.name << ": the first result again";
        EXPECT_EQ(ThreadNames(probe.Pid()).count("zok_manager"), c.serves ? 1U : 0U) << c.name;
        LinkAnswer answer;
        EXPECT_EQ(ZokTest::GetDeviceInfo(layout.Port(), answer), c.serves) << c.name;
        if (c.serves) {
            EXPECT_EQ(answer.status, 0) << c.name;
            EXPECT_EQ(answer.result, ZokTest::kDeviceVersion) << c.name;
        }
        EXPECT_EQ(probe.Finish(ZokTest::kProbeExitLimit), 0) << c.name << ": the service ends with its process";
        std::string log = layout.ServiceLog();
        EXPECT_EQ(ZokTest::Occurrences(log, c.line), 1U) << c.name << "\n" << log;
        if (c.result != 0) {
            EXPECT_EQ(ZokTest::Occurrences(log, "MainLoop starts!"), 0U) << c.name;
        }
    }
}

TEST(DeviceLibrary, EveryInitDeviceGetsAQueueThreadAndImagesNeedNoTransfer)
{
    ServiceLayout layout;
    ProbeProcess probe = StartProbe(layout);
    ASSERT_EQ(probe.Ask("start", ZokTest::kProbeStartLimit), "0");

    // Two contexts of one application, with the same tag.
    HostQueue first;
    HostQueue second;
    LinkAnswer init;
    ASSERT_TRUE(first.Open(layout.Port(), ZokTest::kTestTag, init)) << init.status;
    EXPECT_EQ(init.result, ZokTest::kDeviceVersion);
    ASSERT_TRUE(second.Open(layout.Port(), ZokTest::kTestTag, init)) << init.status;
    EXPECT_NE(first.Id(), second.Id());
    std::multiset<std::string> threads = ThreadNames(probe.Pid());
    EXPECT_EQ(threads.count("ex_1"), 1U);
    EXPECT_EQ(threads.count("ex_2"), 1U);

    // The C image is the device binding library and the Java image the
    // hosting process's: a jar is accepted without an application list, no
    // buffer is handed out and no JVM is made.
    struct Load {
        const char* name;
        uint32_t cSize;
        uint32_t jarSize;
    };
    for (const Load& load : {Load{"C image", 1, 0}, Load{"C image and jar", 1, 4096}}) {
        LinkAnswer loaded = first.LoadImage(load.cSize, load.jarSize);
        EXPECT_EQ(loaded.status, 0) << load.name;
        EXPECT_EQ(loaded.result, 0U) << load.name;
    }
    for (const char* entry : {kDeviceOffloadEntryName, kDeviceOffloadCleanEntryName}) {
        LinkAnswer found = second.GetFunc(entry);
        EXPECT_EQ(found.status, 0) << entry;
        EXPECT_NE(found.result, 0U) << entry;
    }

    // A destroyed queue's thread is reaped and its channel id freed: the
    // next queue is granted it again.
    int freed = first.Id();
    EXPECT_EQ(first.Destroy(ZokTest::kTestTag).status, 0);
    std::vector<std::unique_ptr<HostQueue>> later;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    bool regranted = false;
    while (!regranted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        later.push_back(std::make_unique<HostQueue>());
        ASSERT_TRUE(later.back()->Open(layout.Port(), ZokTest::kTestTag, init));
        regranted = later.back()->Id() == freed;
    }
    EXPECT_TRUE(regranted);

    EXPECT_EQ(probe.Finish(ZokTest::kProbeExitLimit), 0) << "queues still open at exit";
}

TEST(DeviceLibrary, IdleLoopThreadSleepsInsteadOfPolling)
{
    ServiceLayout layout;
    ProbeProcess probe = StartProbe(layout);
    ASSERT_EQ(probe.Ask("start", ZokTest::kProbeStartLimit), "0");
    ASSERT_EQ(ThreadNames(probe.Pid()).count("zok_manager"), 1U);
    ZokTest::Measured idle = ZokTest::Measure([&] { return ZokTest::UseOfThreads(probe.Pid(), "zok_manager"); },
                                              [] { std::this_thread::sleep_for(2s); });
    // Its periodic step comes every 100 ms; a loop that woke every 100
    // microseconds slept thousands of times.
    EXPECT_LE(idle.use.sleeps, idle.window / 100ms + 10) << idle.Text();
    EXPECT_LT(idle.Share(), ZokTest::kSpinningShare) << idle.Text();
    RecordProperty("idle", idle.Text());
    LinkAnswer answer;
    EXPECT_TRUE(ZokTest::GetDeviceInfo(layout.Port(), answer)) << "a request still wakes it";
    EXPECT_EQ(probe.Finish(ZokTest::kProbeExitLimit), 0);
}

#ifdef ZOK_TEST_CYCLE_PROBE
// One process plays both device roles here: a granted connection is the
// executor role's alone once its queue took it, so the daemon role neither
// closes it nor frees its id when the host closes it at release.
TEST(DeviceLibrary, ContextsMadeAndReleasedOverAndOverLeaveNothingBehind)
{
    constexpr int kCycles = 50;
    // The executor role's receive epoll set and the eventfd in it that
    // resumes channels, made with its first channel and kept while the
    // process runs.
    const std::multiset<std::string> lasting{"anon_inode:[eventfd]", "anon_inode:[eventpoll]"};
    ServiceLayout layout;
    ProbeProcess device = StartProbe(layout);
    ASSERT_EQ(device.Ask("start", ZokTest::kProbeStartLimit), "0");
    // Compared by what they are: a descriptor the start still had open for
    // a moment is not one the cycles must leave.
    std::set<std::string> atStart = OpenDescriptors(device.Pid());

    ProbeProcess host({ZOK_TEST_CYCLE_PROBE}, layout.HostEnv(), layout.Root());
    EXPECT_EQ(host.Ask("cycles " + std::to_string(kCycles), 120s), "ok") << layout.ServiceLog();
    EXPECT_EQ(host.Finish(ZokTest::kProbeExitLimit), 0);

    // Released queues are reaped within about a second.
    std::multiset<std::string> added = Added(atStart, OpenDescriptors(device.Pid()));
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         added != lasting && std::chrono::steady_clock::now() < deadline;
         added = Added(atStart, OpenDescriptors(device.Pid()))) {
        std::this_thread::sleep_for(50ms);
    }
    std::string addedText;
    for (const std::string& what : added) {
        addedText += what + " ";
    }
    EXPECT_EQ(added, lasting) << addedText;
    EXPECT_EQ(device.Finish(ZokTest::kProbeExitLimit), 0);
    std::string log = layout.ServiceLog();
    EXPECT_EQ(ZokTest::Occurrences(log, "Host closed a granted connection"), 0U) << log;
    EXPECT_EQ(ZokTest::Occurrences(log, "add executor, name="), static_cast<size_t>(kCycles));
}
#endif

}  // namespace
