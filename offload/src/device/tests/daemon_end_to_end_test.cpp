// The system end to end on 127.0.0.1: zok_daemon from a device layout with
// TLS and the white list on, zok_executor started through our launch script
// with the device binding library installed, and hosts on the public C API:
// the C example program, and host processes of the test's own.
#include "daemon_end_to_end_fixture.h"

namespace {

using namespace EndToEnd;

TEST_F(EndToEndTest, HostExampleOffloadsACallAndTheApplicationIsRegistered)
{
    std::string out;
    EXPECT_EQ(DaemonTest::Run({DaemonTest::BinDir() + "/offload_demo", "127.0.0.1", "7", kApp}, &out, hostDir), 0);
    EXPECT_NE(out.find("[7/10] look up memcpy: ok"), std::string::npos) << out;
    EXPECT_NE(out.find("[8/10] run memcpy(dst, src, 4096) on the device: ok"), std::string::npos);
    EXPECT_NE(out.find("offload demo: all steps passed"), std::string::npos) << daemon.ServiceLog();

    nlohmann::json entry = {{"service_tag", kTag}, {"cpu_num", -1}, {"mem_num", -1}, {"jar_size", 0},
                            {"app_name", kApp},    {"jar_name", ""},  {"jar_md", ""}};
    EXPECT_EQ(layout.AppList(), nlohmann::json::array({entry}));
    EXPECT_EQ(ModeOf(layout.WorkDir(kApp)), 0700);
    for (const std::string& controller : cgroups) {
        EXPECT_EQ(ModeOf(layout.CgroupPath(controller, kApp)), 0700) << controller;
    }
    std::string logDir = layout.LogDir() + "/";
    EXPECT_NE(ZokTest::ReadFile(layout.WorkDir(kApp) + "/LogServiceCfg.json").find(kApp + "_service.log"),
              std::string::npos);
    // Its only queue released, the executor ended and the daemon removed its pid file.
    EXPECT_TRUE(WaitFor([&] { return !Exists(layout.PidFile(DeviceLayout::CurrentUser(), kTag)); }));
    EXPECT_TRUE(Exists(logDir + kApp + "_service.log"));
}

TEST_F(EndToEndTest, ExecutorOfALiveContextIsItsTagsProcessInItsWorkDirectory)
{
    std::string releaseFile = layout.root.File("release");
    auto host = HostHoldingContext(
        releaseFile, [](ZokCtxHandle ctx) { return std::string(ZokCtxRelease(ctx) == 0 ? "" : "release failed"); });
    ASSERT_FALSE(HasFailure());
    std::string pidFile = layout.PidFile(DeviceLayout::CurrentUser(), kTag);
    EXPECT_EQ(ModeOf(pidFile), 0600);
    pid_t executor = static_cast<pid_t>(std::atoi(PidText(kTag).c_str()));
    EXPECT_NE(CommandLine(executor).find("zok_executor 7 "), std::string::npos) << CommandLine(executor);
    EXPECT_EQ(DaemonTest::WorkDirOf(executor), layout.WorkDir(kApp));
    std::ofstream(releaseFile).put('r');
    EXPECT_EQ(host->Finish(), "");
}

TEST_F(EndToEndTest, KillFileEndsTheExecutorOfItsTagAndKeepsTheWorkDirectory)
{
    std::string releaseFile = layout.root.File("release");
    auto host = HostHoldingContext(releaseFile, [](ZokCtxHandle ctx) {
        // The executor is gone: the context's calls fail.
        ZokDevPtr ptr = 0;
        std::string failures = ZokMemAlloc(kBytes, &ptr) != 0 ? "" : "allocation on a killed executor succeeded; ";
        (void)ZokCtxRelease(ctx);
        return failures;
    });
    ASSERT_FALSE(HasFailure());
    pid_t executor = static_cast<pid_t>(std::atoi(PidText(kTag).c_str()));
    ASSERT_GT(executor, 0);
    layout.Control("control/7.kill");
    EXPECT_TRUE(WaitFor([&] { return !Exists(layout.PidFile(DeviceLayout::CurrentUser(), kTag)); }))
        << daemon.ServiceLog();
    EXPECT_TRUE(WaitFor([&] { return kill(executor, 0) != 0; })) << "the executor still runs";
    EXPECT_TRUE(Exists(layout.WorkDir(kApp)));
    EXPECT_EQ(layout.AppList().size(), 1u);
    std::ofstream(releaseFile).put('r');
    EXPECT_EQ(host->Finish(), "");
}

TEST_F(EndToEndTest, LinesAboutALiveContextReachTheLogsWhileTheProcessesRun)
{
    // As installed: info lines only, no warning after them to flush them.
    ASSERT_EQ(daemon.Stop(), 0);
    daemon.SetDebugLogs(false);
    ASSERT_TRUE(daemon.Start());
    size_t mark = daemon.ServiceLog().size();
    std::string hostLog = hostDir + "/service.log";
    std::string releaseFile = layout.root.File("release");
    setenv("ZOK_LOG_LEVEL", "DEBUG", 1);
    auto host = HostHoldingContext(
        releaseFile, [](ZokCtxHandle ctx) { return std::string(ZokCtxRelease(ctx) == 0 ? "" : "release failed"); });
    unsetenv("ZOK_LOG_LEVEL");
    ASSERT_FALSE(HasFailure());
    auto inLog = [](const std::function<std::string()>& read, const std::string& text) {
        return WaitFor([&] { return read().find(text) != std::string::npos; }, std::chrono::seconds(2));
    };
    EXPECT_TRUE(inLog([&] { return daemon.ServiceLog().substr(mark); }, "recv executor pid=")) << daemon.ServiceLog();
    // The entry and exit lines of a call carry the API function's name.
    for (const char* line : {"[ZokMemAlloc][", "] Call ZokMemAlloc, size = 4096", "] Return ZokMemAlloc, pPtr = "}) {
        EXPECT_TRUE(inLog([&] { return ZokTest::ReadFile(hostLog); }, line)) << line;
    }
    std::string hostText = ZokTest::ReadFile(hostLog);
    EXPECT_EQ(DaemonTest::Count(hostText, "[ZokMemAlloc]["), DaemonTest::Count(hostText, "ZokMemAlloc, ")) << hostText;
    std::ofstream(releaseFile).put('r');
    EXPECT_EQ(host->Finish(), "");
}

TEST_F(EndToEndTest, ContextsWithoutATagGetFreshTagsCountingDown)
{
    // The entries are read while the contexts are held: an executor that
    // has ended takes its fresh tag's entry with it.
    std::string releaseFile = layout.root.File("release");
    auto host = Host([=] {
        ZokDeviceHandle device = nullptr;
        ZokCtxHandle first = nullptr;
        ZokCtxHandle second = nullptr;
        if (ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, "127.0.0.1", 9, &device) != 0 ||
            ZokCtxShareCreate(device, &first, 0, "fresh") != 0 || ZokCtxShareCreate(device, &second, 0, "fresh") != 0) {
            return std::string("contexts not created");
        }
        std::string failures = UseContext(first) + UseContext(second);
        std::ofstream(releaseFile + ".ready").put('r');
        WaitFor([&] { return Exists(releaseFile); }, std::chrono::seconds(30));
        return failures + (ZokCtxRelease(first) == 0 && ZokCtxRelease(second) == 0 ? "" : "release failed");
    });
    EXPECT_TRUE(WaitFor([&] { return Exists(releaseFile + ".ready"); }, std::chrono::seconds(30)));
    // Each executor finds the entry of the tag it runs with.
    std::vector<int> tags;
    for (const nlohmann::json& app : layout.AppList()) {
        tags.push_back(app["service_tag"].get<int>());
    }
    EXPECT_EQ(tags, (std::vector<int>{2147483645, 2147483644}));
    std::ofstream(releaseFile).put('r');
    EXPECT_EQ(host->Finish(), "");
    EXPECT_EQ(daemon.Stop(), 0);
    std::string log = daemon.ServiceLog();
    size_t first = log.find("start executor, tag is 2147483645 ipcId is 0");
    size_t second = log.find("start executor, tag is 2147483644 ipcId is 1");
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    ASSERT_TRUE(daemon.Start());
}

TEST_F(EndToEndTest, KilledExecutorFailsTheCallInFlightOnceAndTheNextContextWorks)
{
    pid_t executor = -1;
    auto host = HostSleepingOnTheDevice(executor, [](ZokOffloadStatus call, ZokDeviceHandle device, ZokCtxHandle ctx) {
        std::string failures = call != 0 ? "" : "call in flight succeeded; ";
        (void)ZokCtxRelease(ctx);
        ZokCtxHandle next = nullptr;
        if (ZokCtxShareCreate(device, &next, kTag, kApp.c_str()) != 0) {
            return failures + "next context not created";
        }
        failures += UseContext(next);
        return failures + (ZokCtxRelease(next) == 0 ? "" : "release failed");
    });
    ASSERT_GT(executor, 0) << daemon.ServiceLog();
    ASSERT_EQ(kill(executor, SIGKILL), 0);
    EXPECT_EQ(host->Finish(), "") << daemon.ServiceLog();
}

// A context of app under a fresh tag on the device at 127.0.0.1; null when not created.
ZokCtxHandle FreshTagContext(const char* app)
{
    return SharedContext(0, app);
}

TEST_F(EndToEndTest, RestartedDaemonNeverServesANewApplicationInAnotherApplicationsExecutor)
{
    // alpha holds a context under the first fresh tag across the restart.
    constexpr uint32_t kAlphaTag = 2147483645;
    std::string goOn = layout.root.File("go-on");
    auto alpha = Host([=] {
        ZokCtxHandle ctx = FreshTagContext("alpha");
        if (ctx == nullptr) {
            return std::string("alpha's context not created");
        }
        std::string failures = UseContext(ctx);
        std::ofstream(goOn + ".ready").put('r');
        WaitFor([&] { return Exists(goOn); }, std::chrono::seconds(60));
        failures += UseContext(ctx);
        return failures + (ZokCtxRelease(ctx) == 0 ? "" : "alpha's release failed");
    });
    ASSERT_TRUE(WaitFor([&] { return Exists(goOn + ".ready"); }, std::chrono::seconds(30))) << daemon.ServiceLog();
    std::string alphaPid = PidText(kAlphaTag);
    ASSERT_FALSE(alphaPid.empty());

    ASSERT_EQ(daemon.Stop(), 0);
    size_t restartedAt = daemon.ServiceLog().size();
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    auto beta = Host([] {
        ZokCtxHandle ctx = FreshTagContext("beta");
        if (ctx == nullptr) {
            return std::string("beta's context not created");
        }
        std::string failures = UseContext(ctx);
        return failures + (ZokCtxRelease(ctx) == 0 ? "" : "beta's release failed");
    });
    EXPECT_EQ(beta->Finish(), "") << daemon.ServiceLog().substr(restartedAt);
    // Read while alpha holds its context: once it lets go, its executor ends
    // and the daemon, which linked to it at its start, removes the pid file.
    EXPECT_EQ(PidText(kAlphaTag), alphaPid);
    std::ofstream(goOn).put('g');
    EXPECT_EQ(alpha->Finish(), "") << daemon.ServiceLog().substr(restartedAt);

    // beta got a tag of its own and an executor of its own.
    std::string betaStart = "start executor, tag is " + std::to_string(kAlphaTag - 1) + " ";
    EXPECT_TRUE(WaitFor([&] { return daemon.ServiceLog().find(betaStart, restartedAt) != std::string::npos; }))
        << daemon.ServiceLog().substr(restartedAt);
    EXPECT_EQ(daemon.ServiceLog().find("link executor, tag is " + std::to_string(kAlphaTag), restartedAt),
              std::string::npos);
}

// Channel ids the daemon handed over, in the order its log gives them.
std::vector<int> HandedOverIds(const std::string& log)
{
    const std::string line = "[LINK]Send handle OK. ipc=";
    const std::string field = "channelId=";
    std::vector<int> ids;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        size_t id = log.find(field, at);
        ids.push_back(id != std::string::npos ? std::atoi(log.c_str() + id + field.size()) : -1);
    }
    return ids;
}

// The bytes of the block the holder keeps on the device.
std::vector<uint8_t> HolderPattern(uint64_t bytes)
{
    std::vector<uint8_t> pattern(bytes);
    for (uint64_t i = 0; i < bytes; ++i) {
        pattern[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return pattern;
}

// A host that arrives after a restart on the holder's tag: its context works,
// and the holder's block at holderBlock can be neither read nor written
// through it. It holds its context until holdUntil exists (when given).
std::string NewcomerOnTheHoldersTag(const std::string& name, ZokDevPtr holderBlock, uint64_t bytes,
                                    const std::string& holdUntil)
{
    ZokDeviceHandle device = nullptr;
    ZokCtxHandle ctx = nullptr;
    ZokOffloadStatus status = ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, "127.0.0.1", 9, &device);
    if (status == 0) {
        status = ZokCtxShareCreate(device, &ctx, kTag, kApp.c_str());
    }
    if (status != 0) {
        return name + " not created: " + std::to_string(status) + "; ";
    }
    std::string failures = UseContext(ctx, name);
    std::vector<uint8_t> seen(bytes, 0);
    if (ZokMemcpyD2H(seen.data(), holderBlock, bytes) == 0) {
        failures += name + " read the holder's block" + (seen == HolderPattern(bytes) ? " (its bytes)" : "") + "; ";
    }
    std::vector<uint8_t> junk(bytes, 0xEE);
    if (ZokMemcpyH2D(holderBlock, junk.data(), bytes) == 0) {
        failures += name + " wrote the holder's block; ";
    }
    failures += UseContext(ctx, name);
    return failures + HoldAndRelease(ctx, name, holdUntil);
}

// Host A holds a context with a patterned block and reads it back every
// 250 ms while the daemon is restarted, by its stop file and by SIGKILL in
// turn; after each restart hosts B and C come on A's tag. The executor that
// survives every restart keeps serving A, and B and C are served beside A
// on ids of their own, without reach to A's block.
TEST_F(EndToEndTest, SurvivingExecutorKeepsItsQueuesAcrossDaemonRestarts)
{
    constexpr int kRestarts = 4;
    constexpr uint64_t kBlockBytes = 1 << 20;
    std::string blockFile = layout.root.File("holder-block");
    std::string readsFile = layout.root.File("holder-reads");
    std::string doneFile = layout.root.File("holder-done");
    auto holder = Host([=] {
        ZokDeviceHandle device = nullptr;
        ZokCtxHandle ctx = nullptr;
        ZokDevPtr block = 0;
        std::vector<uint8_t> pattern = HolderPattern(kBlockBytes);
        if (ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, "127.0.0.1", 9, &device) != 0 ||
            ZokCtxShareCreate(device, &ctx, kTag, kApp.c_str()) != 0 || ZokMemAlloc(kBlockBytes, &block) != 0 ||
            ZokMemcpyH2D(block, pattern.data(), kBlockBytes) != 0) {
            return std::string("A's context not set up");
        }
        std::ofstream(blockFile + ".tmp") << block;
        std::rename((blockFile + ".tmp").c_str(), blockFile.c_str());
        std::string failures;
        int reads = 0;
        int failed = 0;
        std::vector<uint8_t> back(kBlockBytes);
        while (!Exists(doneFile)) {
            std::fill(back.begin(), back.end(), 0);
            ZokOffloadStatus read = ZokMemcpyD2H(back.data(), block, kBlockBytes);
            ZokDevPtr scratch = 0;
            ZokOffloadStatus alloc = ZokMemAlloc(kBytes, &scratch);
            ZokOffloadStatus freed = alloc == 0 ? ZokMemFree(scratch) : alloc;
            ++reads;
            if (read != 0 || back != pattern || alloc != 0 || freed != 0) {
                if (failed++ < 3) {
                    failures += "A's round " + std::to_string(reads) + ": read " + std::to_string(read) +
                                (back != pattern ? " other bytes" : "") + ", alloc " + std::to_string(alloc) +
                                ", free " + std::to_string(freed) + "; ";
                }
            }
            std::ofstream(readsFile + ".tmp") << reads;
            std::rename((readsFile + ".tmp").c_str(), readsFile.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        if (failed > 0) {
            failures += "A failed " + std::to_string(failed) + " of " + std::to_string(reads) + " rounds; ";
        }
        return failures + (ZokCtxRelease(ctx) == 0 ? "" : "A's release failed");
    });
    auto readsDone = [&] { return std::atoi(ZokTest::ReadFile(readsFile).c_str()); };
    ASSERT_TRUE(WaitFor([&] { return readsDone() > 0; }, std::chrono::seconds(30))) << daemon.ServiceLog();
    auto holderBlock = static_cast<ZokDevPtr>(std::stoull(ZokTest::ReadFile(blockFile)));
    ASSERT_TRUE(WaitFor([&] { return !HandedOverIds(daemon.ServiceLog()).empty(); }));
    int holderId = HandedOverIds(daemon.ServiceLog()).front();
    std::string executorPid = PidText(kTag);
    ASSERT_FALSE(executorPid.empty());

    for (int restart = 0; restart < kRestarts; ++restart) {
        bool byKill = restart % 2 == 1;
        SCOPED_TRACE(std::string("restart ") + std::to_string(restart) + (byKill ? " by SIGKILL" : " by the stop file"));
        if (byKill) {
            daemon.Kill();
        } else {
            ASSERT_EQ(daemon.Stop(), 0);
        }
        size_t restartedAt = daemon.ServiceLog().size();
        ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog().substr(restartedAt);
        // The port may have moved with the start.
        hostDir = layout.HostConfig("host-" + std::to_string(restart), pki.client, pki.ca.Cert().certPem);
        ASSERT_FALSE(hostDir.empty());
        std::string holdB = layout.root.File("hold-b-" + std::to_string(restart));
        auto b = Host([=] { return NewcomerOnTheHoldersTag("B", holderBlock, kBlockBytes, holdB); });
        EXPECT_TRUE(WaitFor([&] { return Exists(holdB + ".ready"); }, std::chrono::seconds(30)));
        auto c = Host([=] { return NewcomerOnTheHoldersTag("C", holderBlock, kBlockBytes, ""); });
        EXPECT_EQ(c->Finish(), "") << daemon.ServiceLog().substr(restartedAt);
        std::ofstream(holdB).put('g');
        EXPECT_EQ(b->Finish(), "") << daemon.ServiceLog().substr(restartedAt);

        // A read back its block after both came.
        int seen = readsDone();
        EXPECT_TRUE(WaitFor([&] { return readsDone() >= seen + 2; }, std::chrono::seconds(10)));
        std::vector<int> ids;
        EXPECT_TRUE(WaitFor([&] {
            ids = HandedOverIds(daemon.ServiceLog().substr(restartedAt));
            return ids.size() >= 2;
        })) << daemon.ServiceLog().substr(restartedAt);
        if (ids.size() >= 2) {
            EXPECT_NE(ids[0], holderId);
            EXPECT_NE(ids[1], holderId);
            EXPECT_NE(ids[0], ids[1]);
        }
        EXPECT_EQ(PidText(kTag), executorPid);
        EXPECT_EQ(kill(std::atoi(executorPid.c_str()), 0), 0) << "A's executor is gone";
    }
    std::ofstream(doneFile).put('d');
    EXPECT_EQ(holder->Finish(), "") << daemon.ServiceLog();
    // Its last queue gone, A's executor ends under a daemon that did not
    // start it as under its own: pid file removed, every id grantable.
    EXPECT_TRUE(WaitFor([&] { return !Exists(layout.PidFile(DeviceLayout::CurrentUser(), kTag)); },
                        std::chrono::seconds(30)))
        << daemon.ServiceLog();
    EXPECT_EQ(TakeableIds(), 400);
}

// A loop test's size: the variable when set (long runs by hand), else count.
int SizeFromEnv(const char* variable, int count)
{
    const char* value = std::getenv(variable);
    return value != nullptr ? std::atoi(value) : count;
}

// One host opens contexts on one tag and releases them all, round after
// round, then as many as four rounds at once from many threads; once the
// executor has ended, every id is grantable again. Each case on a daemon of
// its own. ZOK_TEST_CONTEXTS=100 gives the 3 x 100 and 400 of an operator's run.
TEST_F(EndToEndTest, IdsOfReleasedContextsAllComeBack)
{
    struct Case {
        int rounds;
        int contexts;
        size_t releasers;
        std::chrono::milliseconds pause;
    };
    int contexts = SizeFromEnv("ZOK_TEST_CONTEXTS", 40);
    for (const Case& c : {Case{3, contexts, 1, std::chrono::seconds(2)},
                          Case{1, 4 * contexts, 16, std::chrono::milliseconds(0)}}) {
        SCOPED_TRACE(std::to_string(c.rounds) + " x " + std::to_string(c.contexts));
        if (c.rounds == 1) {
            ASSERT_EQ(daemon.Stop(), 0);
            ASSERT_TRUE(daemon.Start());
        }
        auto host = Host([c] {
            ZokDeviceHandle device = nullptr;
            if (ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, "127.0.0.1", 9, &device) != 0) {
                return std::string("no device");
            }
            std::string failures;
            for (int round = 0; round < c.rounds; ++round) {
                std::vector<ZokCtxHandle> contexts;
                for (int i = 0; i < c.contexts; ++i) {
                    ZokCtxHandle ctx = nullptr;
                    ZokOffloadStatus status = ZokCtxShareCreate(device, &ctx, kTag, kApp.c_str());
                    if (status != 0) {
                        failures += "create " + std::to_string(i) + ": " + std::to_string(status) + "; ";
                        break;
                    }
                    contexts.push_back(ctx);
                }
                // Released by as many threads as the case asks for, side by side.
                std::vector<std::thread> releasers;
                for (size_t t = 0; t < c.releasers; ++t) {
                    releasers.emplace_back([&contexts, &c, t] {
                        for (size_t i = t; i < contexts.size(); i += c.releasers) {
                            (void)ZokCtxRelease(contexts[i]);
                        }
                    });
                }
                for (std::thread& releaser : releasers) {
                    releaser.join();
                }
                std::this_thread::sleep_for(c.pause);
            }
            return failures;
        });
        EXPECT_EQ(host->Finish(), "");
        EXPECT_TRUE(WaitFor([&] { return !Exists(layout.PidFile(DeviceLayout::CurrentUser(), kTag)); },
                            std::chrono::seconds(60)))
            << "the executor did not end";
        int takeable = TakeableIds();
        std::printf("takeable ids after %d x %d: %d\n", c.rounds, c.contexts, takeable);
        std::fflush(stdout);
        EXPECT_GE(takeable, 395);
    }
}

// Host processes one after another on one tag: the executor whose last
// queue just ended is handed the next one.
TEST_F(EndToEndTest, BackToBackHostsAreAllServed)
{
    int runs = SizeFromEnv("ZOK_TEST_RUNS", 40);
    std::vector<std::string> failures;
    for (int run = 0; run < runs; ++run) {
        std::string failure = Host([] {
                                  ZokDeviceHandle device = nullptr;
                                  ZokCtxHandle ctx = nullptr;
                                  ZokDevPtr ptr = 0;
                                  ZokOffloadStatus status = ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, "127.0.0.1", 9, &device);
                                  if (status == 0) {
                                      status = ZokCtxShareCreate(device, &ctx, kTag, kApp.c_str());
                                  }
                                  if (status != 0) {
                                      return "create " + std::to_string(status);
                                  }
                                  status = ZokMemAlloc(kBytes, &ptr);
                                  if (status == 0) {
                                      status = ZokMemFree(ptr);
                                  }
                                  (void)ZokCtxRelease(ctx);
                                  return status == 0 ? std::string() : "call " + std::to_string(status);
                              })->Finish();
        if (!failure.empty()) {
            failures.push_back(std::to_string(run) + ": " + failure);
        }
    }
    std::printf("back-to-back hosts: %zu of %d failed\n", failures.size(), runs);
    std::fflush(stdout);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs << " failed, first: " << failures.front();
}

// Contexts without a tag each take an entry of the application list
// (app_executor_num 5) until their executor has ended, which it does a
// moment after the release returned: back-to-back rounds are all served,
// while a sixth context beside five held ones is refused.
TEST_F(EndToEndTest, BackToBackFreshTagContextsAreServedAndTheSixthHeldOneIsRefused)
{
    constexpr int kHeld = 6;
    int rounds = SizeFromEnv("ZOK_TEST_RUNS", 30);
    auto host = Host([rounds] {
        ZokDeviceHandle device = nullptr;
        if (ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, "127.0.0.1", 9, &device) != 0) {
            return std::string("no device");
        }
        int failed = 0;
        std::string first;
        for (int round = 0; round < rounds; ++round) {
            ZokCtxHandle ctx = nullptr;
            ZokDevPtr ptr = 0;
            ZokOffloadStatus status = ZokCtxCreate(device, &ctx);
            std::string step = "create";
            if (status == 0) {
                step = "alloc";
                status = ZokMemAlloc(kBytes, &ptr);
            }
            if (ctx != nullptr) {
                (void)ZokCtxRelease(ctx);
            }
            if (status != 0) {
                first += first.empty() ? std::to_string(round) + ": " + step + " " + std::to_string(status) : "";
                ++failed;
            }
        }
        std::printf("back-to-back fresh-tag rounds: %d of %d failed\n", failed, rounds);
        std::fflush(stdout);
        std::string failures = failed == 0 ? "" : std::to_string(failed) + " rounds failed, first " + first + "; ";
        std::vector<ZokCtxHandle> held(kHeld, nullptr);
        std::vector<ZokOffloadStatus> statuses;
        for (ZokCtxHandle& ctx : held) {
            statuses.push_back(ZokCtxCreate(device, &ctx));
        }
        for (ZokCtxHandle ctx : held) {
            (void)ZokCtxRelease(ctx);
        }
        if (statuses != std::vector<ZokOffloadStatus>{0, 0, 0, 0, 0, ZOK_ERROR_EXECUTOR_LIMIT}) {
            failures += "held creates:";
            for (ZokOffloadStatus status : statuses) {
                failures += " " + std::to_string(status);
            }
        }
        return failures;
    });
    EXPECT_EQ(host->Finish(), "") << daemon.ServiceLog();
    std::printf("waits for ending executors: %zu\n",
                DaemonTest::Count(daemon.ServiceLog(), "application list full, wait for"));
    std::fflush(stdout);
}

// After the kill file the killed executor takes no new queue while it ends
// (here it gives its call in flight the bounded wait): a create either
// fails or is served.
TEST_F(EndToEndTest, NoContextCreatedAfterAKillIsLeftUnserved)
{
    pid_t executor = -1;
    auto holder = HostSleepingOnTheDevice(executor, [](ZokOffloadStatus, ZokDeviceHandle, ZokCtxHandle ctx) {
        (void)ZokCtxRelease(ctx);
        return std::string();
    });
    ASSERT_GT(executor, 0) << daemon.ServiceLog();
    std::string killFile = layout.Control("control/7.kill");
    ASSERT_TRUE(WaitFor([&] { return !Exists(killFile); }));
    std::vector<std::string> unserved;
    int served = 0;
    int whileAlive = 0;
    // Creates while the killed executor ends, and a few after.
    auto deadline = DaemonTest::Clock::now() + std::chrono::seconds(60);
    for (int after = 0, run = 0; after < 3 && DaemonTest::Clock::now() < deadline; ++run) {
        bool alive = kill(executor, 0) == 0;
        whileAlive += alive ? 1 : 0;
        after += alive ? 0 : 1;
        std::string outcome = Host([] {
                                  ZokDeviceHandle device = nullptr;
                                  ZokCtxHandle ctx = nullptr;
                                  ZokDevPtr ptr = 0;
                                  if (ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, "127.0.0.1", 9, &device) != 0 ||
                                      ZokCtxShareCreate(device, &ctx, kTag, kApp.c_str()) != 0) {
                                      return std::string("refused");
                                  }
                                  ZokOffloadStatus status = ZokMemAlloc(kBytes, &ptr);
                                  (void)ZokCtxRelease(ctx);
                                  return status == 0 ? std::string("served") : "unserved " + std::to_string(status);
                              })->Finish();
        served += outcome == "served" ? 1 : 0;
        if (outcome != "served" && outcome != "refused") {
            unserved.push_back(std::to_string(run) + ": " + outcome);
        }
    }
    std::printf("after the kill: %d creates while the executor ended, %d served, %zu created but unserved\n",
                whileAlive, served, unserved.size());
    std::fflush(stdout);
    EXPECT_GT(whileAlive, 0) << "the window was missed";
    EXPECT_TRUE(unserved.empty()) << unserved.size() << " unserved, first: " << unserved.front();
    EXPECT_GT(served, 0) << "a new executor serves the tag once the killed one is gone";
    EXPECT_EQ(holder->Finish(), "");
}

// A host that floods its work queue and stops reading the answers shares
// the executor, and the send thread of its queue, with a host on the public
// C API that keeps making small calls: those calls go on, each waiting at
// most about the executor's bound for a host that takes nothing (5 s), none
// fails, and the flooding host's connection is closed.
TEST_F(EndToEndTest, HostThatStopsReadingHoldsAnotherHostsCallsOnlyBriefly)
{
    using ZokTest::LinkTestClient;
    using Read = LinkTestClient::Read;
    ZokTest::ClientTls tls = RawHostTls();
    struct Case {
        const char* name;
        // Floods the stalling host's queue; it never reads an answer.
        std::function<void(LinkTestClient& host)> flood;
    };
    const Case cases[] = {
        {"bulk reads of 512 KiB",
         [](LinkTestClient& host) {
             std::vector<uint8_t> burst;
             for (uint64_t i = 0; i < 200; ++i) {
                 std::vector<uint8_t> read = ZokTest::DmaFrame(Zok::Offload::Socket::DmaRead, 0x5000 + i, 0x10000,
                                                               Zok::Offload::Socket::kLinkMaxDmaLen);
                 burst.insert(burst.end(), read.begin(), read.end());
             }
             host.Send(burst);
         }},
        {"heartbeats",
         [](LinkTestClient& host) {
             std::vector<uint8_t> burst;
             for (uint64_t i = 0; i < 1000; ++i) {
                 std::vector<uint8_t> beat =
                     DaemonTest::OpFrame(0x6000 + i, Zok::Offload::OFFLOAD_OP_HEARTBEAT, Zok::Offload::HeartbeatData{});
                 burst.insert(burst.end(), beat.begin(), beat.end());
             }
             while (host.Send(burst)) {
             }
         }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string stop = layout.root.File("calls-" + std::to_string(++round));
        auto caller = CopyingHost(stop);
        ASSERT_TRUE(WaitFor([&] { return Exists(stop + ".ready"); }, std::chrono::seconds(30))) << daemon.ServiceLog();

        LinkTestClient stalling;
        uint64_t granted = OpenRawQueue(stalling, tls);
        ASSERT_NE(granted, 0U) << daemon.ServiceLog();
        ASSERT_LE(granted, firstSendGroup) << "on the send thread of the calling host's queue";

        std::thread flooder([&] { c.flood(stalling); });
        ZokTest::JoinWithHost joinFlooder(flooder, stalling);
        bool closed = WaitFor([&] { return ZokTest::LoopbackPeerClosed(stalling.LocalPort(), layout.Port()); },
                              std::chrono::seconds(30));
        if (!closed) {
            // Ends the calling host's wait, so that it can report it.
            stalling.Shutdown();
        }
        // Calls after the close as well.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::ofstream(stop).put('s');
        EXPECT_EQ(caller->Finish(), "");
        int64_t slowestMs = SlowestCallMs(stop);
        std::printf("%s: the other host's slowest call took %lld ms\n", c.name, static_cast<long long>(slowestMs));
        std::fflush(stdout);
        EXPECT_LT(slowestMs, 15000);
        EXPECT_TRUE(closed) << "the stalling host's connection is closed";
        if (closed) {
            EXPECT_EQ(stalling.DrainToEnd(kAnswerWaitMs), Read::Closed);
        }
    }
}

// Entries of the application list that fresh-tag contexts of ZokCtxCreate made.
std::vector<int> FreshTagEntries(const nlohmann::json& list)
{
    std::vector<int> tags;
    for (const auto& entry : list) {
        if (entry.is_object() && entry.value("app_name", "") == "zok") {
            tags.push_back(entry.value("service_tag", 0));
        }
    }
    return tags;
}

// Contexts of ZokCtxCreate one after another, each used once and released;
// when rounds is 0, until stopFile exists. Reports "<served> of <rounds>"
// and the first failure.
std::string BackToBackFreshContexts(int rounds, const std::string& stopFile)
{
    ZokDeviceHandle device = nullptr;
    if (ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, "127.0.0.1", 9, &device) != 0) {
        return "no device";
    }
    int done = 0;
    int served = 0;
    std::string first;
    for (; rounds == 0 ? !Exists(stopFile) : done < rounds; ++done) {
        ZokCtxHandle ctx = nullptr;
        ZokDevPtr ptr = 0;
        ZokOffloadStatus status = ZokCtxCreate(device, &ctx);
        if (status == 0) {
            status = ZokMemAlloc(kBytes, &ptr);
        }
        if (ctx != nullptr) {
            (void)ZokCtxRelease(ctx);
        }
        if (status == 0) {
            ++served;
        } else if (first.empty()) {
            first = ", first failure " + std::to_string(status) + " in round " + std::to_string(done);
        }
    }
    return std::to_string(served) + " of " + std::to_string(done) + first;
}

// Fresh-tag contexts back to back while the daemon is killed with SIGKILL
// every 3 to 5 s and started again at once; host A holds a context of kTag
// and uses it throughout. Whatever point each kill hit, 10 s after the last
// restart no fresh-tag entry is left in the application list and fresh
// contexts back to back are all served, and A was served throughout.
// ZOK_TEST_KILL_SECONDS=60 gives an operator's run.
TEST_F(EndToEndTest, KilledDaemonLeavesNoFreshTagEntryThatFillsTheList)
{
    int seconds = SizeFromEnv("ZOK_TEST_KILL_SECONDS", 12);
    std::string over = layout.root.File("kills-over");
    std::string holderReady = layout.root.File("holder-ready");
    auto holder = Host([=] {
        ZokCtxHandle ctx = SharedContext(kTag, kApp);
        if (ctx == nullptr) {
            return std::string("A's context not created");
        }
        std::ofstream(holderReady).put('r');
        int rounds = 0;
        int failed = 0;
        for (; !Exists(over); ++rounds) {
            failed += UseContext(ctx).empty() ? 0 : 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::string failures = failed == 0 ? "" : "A failed " + std::to_string(failed) + " of " + std::to_string(rounds);
        return failures + (ZokCtxRelease(ctx) == 0 ? "" : "; A's release failed");
    });
    ASSERT_TRUE(WaitFor([&] { return Exists(holderReady); }, std::chrono::seconds(30))) << daemon.ServiceLog();
    int port = layout.Port();
    auto looper = Host([=] { return BackToBackFreshContexts(0, over); });
    // Ends both hosts' loops however the test ends, before it waits for them.
    struct OverAtEnd {
        std::string path;
        ~OverAtEnd() { std::ofstream(path).put('o'); }
    } overAtEnd{over};

    std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int kills = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3000 + random() % 2001));
        daemon.Kill();
        ++kills;
        ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
        ASSERT_EQ(layout.Port(), port) << "the daemon moved to another port";
    }
    std::ofstream(over).put('o');
    std::string looped = looper->Finish();
    std::printf("%d kills; fresh contexts during the kills: %s\n", kills, looped.c_str());
    std::fflush(stdout);
    EXPECT_EQ(holder->Finish(), "");

    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::vector<int> left = FreshTagEntries(layout.AppList());
    EXPECT_TRUE(left.empty()) << left.size() << " fresh-tag entries left: " << layout.AppList().dump();
    // Nor does an executor of a fresh tag run on: every such context was released.
    std::string running;
    for (pid_t pid : DaemonTest::ProcessesBelow(layout.root.File("run/zok_user"))) {
        std::string line = CommandLine(pid);
        running += line.find("zok_executor " + std::to_string(kTag) + " ") == std::string::npos ? line + "; " : "";
    }
    EXPECT_EQ(running, "");
    std::string after = Host([] { return BackToBackFreshContexts(30, ""); })->Finish();
    EXPECT_EQ(after, "30 of 30");
}

// A tag a host chose from 2^30 up (a Java application's tag is a 31-bit
// hash) held across a daemon restart: once its executor has ended, its entry
// and work directory stay, as they do without a restart.
TEST_F(EndToEndTest, HighTagHeldAcrossARestartKeepsItsRegistration)
{
    constexpr uint32_t kHighTag = 1342177290;
    const std::string app = "bigapp2";
    std::string release = layout.root.File("release");
    auto holder = Host([=] { return HoldContext(kHighTag, app, release); });
    ASSERT_TRUE(WaitFor([&] { return Exists(release + ".ready"); }, std::chrono::seconds(30))) << daemon.ServiceLog();
    ASSERT_EQ(daemon.Stop(), 0);
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    EXPECT_EQ(ReleaseAndAwaitEnd(*holder, release, kHighTag), "");
    nlohmann::json entry = {{"service_tag", kHighTag}, {"cpu_num", -1}, {"mem_num", -1}, {"jar_size", 0},
                            {"app_name", app},         {"jar_name", ""}, {"jar_md", ""}};
    EXPECT_EQ(layout.AppList(), nlohmann::json::array({entry}));
    EXPECT_TRUE(Exists(layout.WorkDir(app)));
}

// The application list is cut off in the middle of an entry while the
// daemon is down and a host holds a context of that entry's tag. The start
// reports the list once; when the holder lets go, its executor ends and
// takes no directory with it, and the listed application before the cut is
// served again.
TEST_F(EndToEndTest, UnreadableListAtARestartRemovesNoWorkDirectory)
{
    constexpr uint32_t kHeldTag = 1342177280;
    constexpr uint32_t kListedTag = 9;
    ASSERT_EQ(Host([=] { return HoldContext(kListedTag, "appx", ""); })->Finish(), "") << daemon.ServiceLog();
    // Its executor has ended: an ending executor the restart links to is
    // handed no queue until it is gone.
    ASSERT_TRUE(WaitFor([&] { return !Exists(layout.PidFile(DeviceLayout::CurrentUser(), kListedTag)); },
                        std::chrono::seconds(30)));
    std::string kept = layout.root.Write("run/zok_user/appx/kept.txt", "data");
    std::string release = layout.root.File("release");
    auto holder = Host([=] { return HoldContext(kHeldTag, "bigapp", release); });
    ASSERT_TRUE(WaitFor([&] { return Exists(release + ".ready"); }, std::chrono::seconds(30))) << daemon.ServiceLog();
    ASSERT_EQ(daemon.Stop(), 0);

    std::string listPath = layout.Conf() + "/zok_executor_list.info";
    std::string list = ZokTest::ReadFile(listPath);
    size_t cut = list.find("bigapp");
    ASSERT_NE(cut, std::string::npos) << list;
    layout.root.Write("conf/zok_executor_list.info", list.substr(0, cut + 3));
    size_t restartedAt = daemon.ServiceLog().size();
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    EXPECT_EQ(ReleaseAndAwaitEnd(*holder, release, kHeldTag), "");

    EXPECT_TRUE(Exists(kept));
    EXPECT_TRUE(Exists(layout.WorkDir("bigapp")));
    EXPECT_EQ(Host([=] { return HoldContext(kListedTag, "appx", ""); })->Finish(), "")
        << daemon.ServiceLog().substr(restartedAt);
    std::string log = daemon.ServiceLog().substr(restartedAt);
    EXPECT_EQ(DaemonTest::Count(log, "application list " + listPath + " cannot be read"), 1u) << log;
}

// The bulk answers in stream, as a host that asked for reads of length at
// ctx, ctx + 1, ... gets them for addresses it was never given: each refused,
// whole, zero-filled and in order. "" when they are; the first fault otherwise.
std::string CheckRefusedReads(const std::vector<uint8_t>& stream, uint64_t ctx, uint32_t length, size_t& answers)
{
    using Zok::Offload::Socket::LinkRespHead;
    answers = 0;
    for (size_t at = 0; at + LinkRespHead::kSize + length <= stream.size(); ++answers) {
        const auto* head = reinterpret_cast<const LinkRespHead*>(stream.data() + at);
        if (head->Magic() != Zok::Offload::Socket::kLinkRespDataMagic || head->Context() != ctx + answers ||
            head->Length() != length || head->Status() == 0) {
            return "answer " + std::to_string(answers) + " has a wrong head";
        }
        at += LinkRespHead::kSize;
        if (std::any_of(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length),
                        [](uint8_t byte) { return byte != 0; })) {
            return "answer " + std::to_string(answers) + " has wrong bytes";
        }
        at += length;
    }
    return "";
}

// Three hosts ask for bulk reads of 100 MiB each and take the answers
// slowly, but steadily, at 100,000 to 1,000,000 bytes a second; they share
// the send thread of their queues with a host on the public C API that keeps
// copying 4 KiB there and back: the slow hosts' pace delays only their own
// answers. No copy waits a second or fails, and each slow host is served at
// its pace for the whole time, never closed, every answer whole and in order.
// ZOK_TEST_SLOW_READ_SECONDS=45 gives an operator's run.
TEST_F(EndToEndTest, HostsThatReadSlowlyDelayOnlyTheirOwnAnswers)
{
    // The slow hosts' paces, bytes a second, and how long they read.
    const std::vector<size_t> paces = {100000, 320000, 1000000};
    const int seconds = SizeFromEnv("ZOK_TEST_SLOW_READ_SECONDS", 15);
    const auto readFor = std::chrono::seconds(seconds);
    constexpr uint64_t reads = 200;
    constexpr uint64_t firstRead = 0x7000;
    constexpr uint32_t length = Zok::Offload::Socket::kLinkMaxDmaLen;
    ZokTest::ClientTls tls = RawHostTls();
    std::string stop = layout.root.File("copies");
    auto copier = CopyingHost(stop);
    ASSERT_TRUE(WaitFor([&] { return Exists(stop + ".ready"); }, std::chrono::seconds(30))) << daemon.ServiceLog();

    std::vector<std::unique_ptr<ZokTest::LinkTestClient>> slow;
    std::vector<uint8_t> burst;
    for (uint64_t i = 0; i < reads; ++i) {
        std::vector<uint8_t> read = ZokTest::DmaFrame(Zok::Offload::Socket::DmaRead, firstRead + i, 0x10000, length);
        burst.insert(burst.end(), read.begin(), read.end());
    }
    for (size_t host = 0; host < paces.size(); ++host) {
        slow.push_back(std::make_unique<ZokTest::LinkTestClient>());
        uint64_t id = OpenRawQueue(*slow.back(), tls);
        ASSERT_NE(id, 0U) << daemon.ServiceLog();
        ASSERT_LE(id, firstSendGroup) << "on the send thread of the copying host's queue";
        ASSERT_TRUE(slow.back()->Send(burst));
    }
    std::vector<ZokTest::LinkTestClient::PacedRead> taken(paces.size());
    std::vector<std::vector<uint8_t>> streams(paces.size());
    std::vector<std::thread> readers;
    for (size_t host = 0; host < paces.size(); ++host) {
        readers.emplace_back([&, host] { taken[host] = slow[host]->ReadPaced(paces[host], readFor, SIZE_MAX, &streams[host]); });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    std::vector<bool> closed(paces.size());
    for (size_t host = 0; host < paces.size(); ++host) {
        closed[host] = taken[host].closed || ZokTest::LoopbackPeerClosed(slow[host]->LocalPort(), layout.Port());
    }
    std::ofstream(stop).put('s');
    // Ends a copy that still waits behind the slow hosts' answers.
    for (auto& host : slow) {
        host->Close();
    }
    EXPECT_EQ(copier->Finish(), "");
    int64_t slowestMs = SlowestCallMs(stop);
    std::printf("the copying host's slowest call took %lld ms\n", static_cast<long long>(slowestMs));
    EXPECT_LE(slowestMs, 1000);
    for (size_t host = 0; host < paces.size(); ++host) {
        SCOPED_TRACE("pace " + std::to_string(paces[host]));
        size_t answers = 0;
        EXPECT_EQ(CheckRefusedReads(streams[host], firstRead, length, answers), "");
        std::printf("the host reading %zu bytes a second took %zu bytes, %zu whole answers\n", paces[host],
                    taken[host].bytes, answers);
        EXPECT_FALSE(closed[host]) << "a host that keeps taking bytes is served";
        // Served at its pace: 70 % of what it may take in the time.
        EXPECT_GE(taken[host].bytes, paces[host] * static_cast<size_t>(seconds) * 7 / 10);
    }
    std::fflush(stdout);
}

}  // namespace
