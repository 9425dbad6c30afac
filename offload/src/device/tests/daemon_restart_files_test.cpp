// What the daemon's files look like to its next start: the fresh-tag record
// is written only once it would survive a power loss; the temporary files
// of replaces a killed daemon left go; an application's files stay while an
// executor of it, one of an earlier run among them, still works in them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "../../../../communication/tests/target/link_test_client.h"
#include "../../../../communication/tests/target/link_test_data_frames.h"
#include "daemon_test_frames.h"
#include "daemon_test_layout.h"
#include "fresh_tag_record.h"
#include "temp_dir.h"
#include "test_pki.h"
#include "without_root.h"

namespace {

using namespace Zok::Offload::Device::Api::V1;
using DaemonTest::DaemonProcess;
using DaemonTest::DeviceLayout;
using DaemonTest::Exists;
using ZokTest::LinkAnswer;
using ZokTest::LinkTestClient;

constexpr int kAnswerWaitMs = 10000;
// The first fresh tag a daemon gives out.
constexpr int32_t kFirstFresh = 2147483645;

// The record of a fresh tag is written only when it would survive a power
// loss: every folder on its way is flushed into its parent, and one that
// cannot be (a folder its owner may write and search but not read) fails the
// record, which the create then refuses.
TEST(FreshTagRecord, IsWrittenOnlyWhenEveryFolderOnItsWayIsFlushed)
{
    constexpr int32_t kFresh = kFirstFresh;
    const std::string user = "someone";
    const std::string record = "zok_fresh_tags/" + user + "/" + std::to_string(kFresh);
    struct Case {
        const char* name;
        // The folder, below the working folder, that cannot be flushed; the
        // folders up to it exist before the write.
        std::string unflushable;
    };
    const Case cases[] = {
        {"every folder can be flushed", ""},
        {"the working folder", "."},
        {"the folder of all records", "zok_fresh_tags"},
        {"the user's folder", "zok_fresh_tags/" + user},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZokTest::TempDir dir;
        ASSERT_EQ(chmod(dir.Path().c_str(), 0711), 0);
        std::string work = dir.MakeDir("daemon");
        std::string made = work;
        for (const std::string& sub : {std::string("zok_fresh_tags"), "zok_fresh_tags/" + user}) {
            if (c.unflushable.empty() || c.unflushable == "." || c.unflushable.size() < sub.size()) {
                break;
            }
            made = dir.MakeDir("daemon/" + sub);
            ASSERT_TRUE(ZokTest::GiveToChildUser(made));
        }
        ASSERT_TRUE(ZokTest::GiveToChildUser(work));
        bool flushable = c.unflushable.empty();
        ASSERT_EQ(chmod(made.c_str(), flushable ? 0700 : 0300), 0);
        int recorded = ZokTest::RunWithoutRoot(
            [&] { return chdir(work.c_str()) == 0 && RecordFreshTag(user, kFresh, "app") ? 1 : 0; });
        ASSERT_EQ(chmod(made.c_str(), 0700), 0);
        EXPECT_EQ(recorded, flushable ? 1 : 0);
        EXPECT_EQ(Exists(work + "/" + record), flushable);
        EXPECT_EQ(ZokTest::ReadFile(work + "/" + record), flushable ? "app" : "");
    }
}

// Names in folder of the files a durable replace writes the new content to
// before it renames them: <name>.tmp.<six letters or digits>.
std::vector<std::string> TempFiles(const std::string& folder)
{
    const std::string infix = ".tmp.";
    constexpr size_t kUnique = 6;
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.c_str()), closedir);
    while (dirent* entry = listing != nullptr ? readdir(listing.get()) : nullptr) {
        std::string name = entry->d_name;
        size_t infixAt = name.size() > infix.size() + kUnique ? name.size() - kUnique - infix.size() : 0;
        auto letterOrDigit = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
        if (infixAt > 0 && name.compare(infixAt, infix.size(), infix) == 0 &&
            std::all_of(name.end() - kUnique, name.end(), letterOrDigit)) {
            names.push_back(name);
        }
    }
    return names;
}

// Asks the daemon of layout, as a host, for an executor of app on tag (0: a
// fresh tag) for a work queue granted on queue; the answer is not awaited.
bool AskForExecutor(const DeviceLayout& layout, const ZokTest::ClientTls& tls, LinkTestClient& queue,
                    LinkTestClient& control, uint32_t tag)
{
    LinkAnswer granted;
    return queue.Connect(layout.Port(), "127.0.0.1", &tls) && queue.Send(ZokTest::GetQueueFrame(1)) &&
           queue.ReadAnswer(granted, kAnswerWaitMs) == LinkTestClient::Read::Answer && granted.status == 0 &&
           control.Connect(layout.Port(), "127.0.0.1", &tls) &&
           control.Send(DaemonTest::InitDeviceFrame(static_cast<uint32_t>(granted.result), tag, "restart_app"));
}

// zok_daemon is killed while it replaces one of its files, its temporary
// file written and not yet renamed. The next start removes that file, and
// nothing else: not a name of another length, nor one beside it that names
// a file the daemon does not replace, nor a folder.
TEST(LeftTempFiles, GoAtTheNextStartAndNothingElseDoes)
{
    const std::string user = DeviceLayout::CurrentUser();
    struct Case {
        const char* name;
        // Where the daemon stops (see stop_point_preload.cpp).
        std::string stopAt;
        // The tag a host asks for (0: a fresh tag); -1: none, the list is
        // damaged and the start keeps its bytes aside.
        int tag;
        // The folder below the layout's root that holds the file.
        std::string folder;
        std::string stem;
    };
    const Case cases[] = {
        {"the application list", "rename:zok_executor_list.info:before", 9, "conf", "zok_executor_list.info.tmp."},
        {"a fresh tag's record", "rename:zok_fresh_tags:before", 0, "run/daemon/zok_fresh_tags/" + user,
         std::to_string(kFirstFresh) + ".tmp."},
        {"a log configuration", "rename:LogServiceCfg.json:before", 9, "run/zok_user/restart_app",
         "LogServiceCfg.json.tmp."},
        {"the kept bytes of a damaged list", "rename:.unreadable-:before", -1, "conf",
         "zok_executor_list.info.unreadable-"},
    };
    ZokTest::TestPki pki;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceLayout layout;
        layout.PrepareCgroupRoots();
        ASSERT_TRUE(layout.UseTls(pki));
        ZokTest::ClientTls tls{layout.root.Write("host/client.crt", pki.client.certPem),
                               layout.root.Write("host/client.key", pki.client.keyPem), layout.Conf() + "/ca.crt"};
        if (c.tag < 0) {
            layout.root.Write("conf/zok_executor_list.info", R"([{"app_name":"restart_app","service_ta)");
        }
        DaemonProcess daemon{layout};
        daemon.StopAt(c.stopAt);
        ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
        LinkTestClient queue;
        LinkTestClient control;
        if (c.tag >= 0) {
            ASSERT_TRUE(AskForExecutor(layout, tls, queue, control, static_cast<uint32_t>(c.tag)))
                << daemon.ServiceLog();
        }
        ASSERT_TRUE(daemon.WaitStopped()) << daemon.ServiceLog();
        daemon.Kill();

        std::string folder = layout.root.File(c.folder);
        std::vector<std::string> left = TempFiles(folder);
        ASSERT_EQ(left.size(), 1u) << folder;
        ASSERT_EQ(left[0].rfind(c.stem, 0), 0u) << left[0];
        std::string stem = left[0].substr(0, left[0].size() - 6);
        std::vector<std::string> others = {stem + "ABCDE", stem + "ABCDEFG", stem + "ABC-EF", "unrelated.tmp.ABCDEF"};
        for (const std::string& name : others) {
            layout.root.Write(c.folder + "/" + name, "not the daemon's");
        }
        others.push_back(layout.root.MakeDir(c.folder + "/" + stem + "FOLDER"));
        daemon.StopAt("");
        ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
        EXPECT_FALSE(Exists(folder + "/" + left[0]));
        EXPECT_EQ(DaemonTest::Count(daemon.ServiceLog(), ", left by a replace of "), 1u);
        for (const std::string& name : others) {
            EXPECT_TRUE(Exists(name[0] == '/' ? name : folder + "/" + name)) << name;
        }
        EXPECT_EQ(daemon.Stop(), 0);
    }
}

// An executor an earlier run started for tag 5 of keptapp still works in its
// work directory, its list entry lost with a damaged list; the fresh tags of
// keptapp and of goneapp on record have no executor left. The start forgets
// both tags and removes goneapp's files, but keeps those keptapp's executor
// works in.
TEST(LeftExecutor, KeepsTheFilesItWorksInWhenAFreshTagOfItsApplicationGoes)
{
    const std::string user = DeviceLayout::CurrentUser();
    DeviceLayout layout;
    DaemonProcess daemon{layout};
    // The scripted executor, under the name the launch script gives the real one.
    std::string program = layout.root.File("bin/zok_executor");
    ASSERT_EQ(symlink((DaemonTest::BinDir() + "/daemon_test_executor").c_str(), program.c_str()), 0);
    std::string kept = layout.root.Write("run/zok_user/keptapp/kept.txt", "data");
    layout.root.Write("run/zok_user/goneapp/kept.txt", "data");
    std::string records = "run/daemon/zok_fresh_tags/" + user + "/";
    layout.root.Write(records + std::to_string(kFirstFresh), "keptapp");
    layout.root.Write(records + std::to_string(kFirstFresh - 1), "goneapp");
    layout.root.Write("conf/zok_executor_list.info", R"([{"app_name":"keptapp","service_ta)");
    pid_t executor = fork();
    if (executor == 0) {
        if (chdir(layout.WorkDir("keptapp").c_str()) == 0) {
            execl(program.c_str(), program.c_str(), "5", "list=", "hold", static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    ASSERT_GT(executor, 0);
    layout.root.Write("run/daemon/zok_executor_info/" + user + "/5", std::to_string(executor));
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    EXPECT_TRUE(Exists(kept)) << daemon.ServiceLog();
    EXPECT_FALSE(Exists(layout.WorkDir("goneapp")));
    EXPECT_FALSE(Exists(layout.root.File(records + std::to_string(kFirstFresh))));
    EXPECT_FALSE(Exists(layout.root.File(records + std::to_string(kFirstFresh - 1))));
    EXPECT_EQ(daemon.Stop(), 0);
    kill(executor, SIGKILL);
    waitpid(executor, nullptr, 0);
    std::string log = daemon.ServiceLog();
    EXPECT_NE(log.find("adopt executor of an earlier run, tag is 5"), std::string::npos) << log;
    EXPECT_EQ(DaemonTest::Count(log, "files of app keptapp kept: the executor of tag 5 uses them"), 1u);
}

// Tags 5 and 6 of one application run; 5 asks for clean-up and ends, which
// takes every entry of the application. Its files stay while 6 runs in them
// and go when 6 ends.
TEST(LeftExecutor, ApplicationFilesStayUntilItsLastExecutorEnds)
{
    const std::string user = DeviceLayout::CurrentUser();
    DeviceLayout layout;
    DaemonProcess daemon{layout};
    layout.PrepareCgroupRoots();
    layout.InstallLaunchScript("#!/bin/sh\nexec \"" + DaemonTest::BinDir() +
                               "/daemon_test_executor\" \"$1\" $(cat executor.$1.steps)\n");
    nlohmann::json apps = nlohmann::json::array();
    for (int tag : {5, 6}) {
        apps.push_back({{"service_tag", tag}, {"cpu_num", -1}, {"mem_num", -1}, {"jar_size", 0},
                        {"app_name", "shared"}, {"jar_name", ""}, {"jar_md", ""}});
    }
    layout.WriteAppList(apps);
    std::string kept = layout.root.Write("run/zok_user/shared/kept.txt", "data");
    std::string go = layout.root.File("six-may-end");
    layout.root.Write("run/zok_user/shared/executor.5.steps", "pid clean end");
    layout.root.Write("run/zok_user/shared/executor.6.steps", "pid await=" + go + " end");
    layout.WriteUserInfo(user, R"({"executor_tag":[5,6]})");
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    ASSERT_TRUE(DaemonTest::WaitFor([&] { return layout.AppList().empty(); })) << daemon.ServiceLog();
    // A control file is acted on in a later periodic step than 5's end.
    std::string reload = layout.Control("zok_offload.conf.reload");
    ASSERT_TRUE(DaemonTest::WaitFor([&] { return !Exists(reload); })) << daemon.ServiceLog();
    EXPECT_TRUE(Exists(kept));
    layout.root.Write("six-may-end", "");
    EXPECT_TRUE(DaemonTest::WaitFor([&] { return !Exists(layout.WorkDir("shared")); })) << daemon.ServiceLog();
    EXPECT_FALSE(Exists(layout.PidFile(user, 6)));
    EXPECT_EQ(daemon.Stop(), 0);
    std::string log = daemon.ServiceLog();
    EXPECT_EQ(DaemonTest::Count(log, "files of app shared kept: the executor of tag 6 uses them"), 1u) << log;
}

}  // namespace
