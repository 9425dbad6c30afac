/*
 * Tests the process-wide application list manager against a JSON list file in a temporary
 * configuration folder. It covers Init, reads and lookups, writes, recovery of a damaged list, and
 * concurrent updates from several processes and threads. Init is tested only in forked children,
 * so the parent never holds an initialised manager before the fixture runs its own one-time Init.
 * After that, each test rewrites the list and calls ReadAppInfo before relying on it. Changes are
 * checked by reading the file back. Log output is compared from a Mark taken just before the call
 * under test.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc_test_support.h"
#include "temp_dir.h"
#include "zok_app_info_manager.h"

using namespace Zok;
using ZokTest::ReapChild;
using ZokTest::SpawnChild;

namespace {

// File name the manager looks for inside the ZOK_CONFIG_PATH folder; the fixture writes it and the
// last test scans the folder for names that begin with it.
constexpr const char* kListName = "zok_executor_list.info";

// Init runs once per process: each case runs in a child, and this suite is
// defined first so that a child never inherits an initialised manager.
TEST(AppListInit, MissingFilesAreRefusedOnceAndForAll)
{
    auto& log = ZokTest::ServiceLog::Get();
    ZokTest::TempDir dir;
    log.Mark();
    // The child calls Init first with neither file present, then again after creating both; the
    // second call still returns -5, so a failed Init stays failed for the rest of the process.
    pid_t child = SpawnChild(dir.Path(), [&] {
        setenv("ZOK_CONFIG_PATH", dir.Path().c_str(), 1);
        CHILD_CHECK(AppInfoManager::GetInstance().Init() == -5, 1);
        dir.Write(".info.lock", "");
        dir.Write(kListName, "[]");
        CHILD_CHECK(AppInfoManager::GetInstance().Init() == -5, 2);
        return 0;
    });
    EXPECT_EQ(ReapChild(child), 0);
    std::string text = log.Since();
    // Only the lock file is reported; no Init logs a failure for the list file, not even the
    // second call made after both files existed.
    EXPECT_NE(text.find("access .info.lock failed, path is " + dir.Path() + "/.info.lock"), std::string::npos);
    EXPECT_EQ(text.find("zok_executor_list.info failed"), std::string::npos);

    // With the lock file present but no list, Init fails on the list and logs its full path.
    ZokTest::TempDir noList;
    noList.Write(".info.lock", "");
    log.Mark();
    child = SpawnChild(noList.Path(), [&] {
        setenv("ZOK_CONFIG_PATH", noList.Path().c_str(), 1);
        return AppInfoManager::GetInstance().Init() == -5 ? 0 : 1;
    });
    EXPECT_EQ(ReapChild(child), 0);
    EXPECT_NE(log.Since().find("access zok_executor_list.info failed, path is " + noList.Path() + "/" + kListName),
              std::string::npos);
}

// One configuration folder per test process: the manager resolves its files
// once per process, so every test here rewrites the list it starts from.
class AppList : public ::testing::Test {
protected:
    // Function-local static, so the folder is created on first use and shared by every test of the
    // fixture for the whole process.
    static ZokTest::TempDir& Dir()
    {
        static ZokTest::TempDir dir;
        return dir;
    }
    static AppInfoManager& Manager()
    {
        // Runs once per process: the lock and an empty list exist before Init, and ZOK_CONFIG_PATH
        // is set only for the duration of Init, which is when the manager resolves its paths.
        static bool ready = [] {
            ZokTest::ServiceLog::Get();
            Dir().Write(".info.lock", "");
            Dir().Write(kListName, "[]");
            ZokTest::ScopedEnv env("ZOK_CONFIG_PATH", Dir().Path().c_str());
            return AppInfoManager::GetInstance().Init() == 0;
        }();
        // Checked on every call, so each test fails if the one-time Init did not return 0.
        EXPECT_TRUE(ready);
        return AppInfoManager::GetInstance();
    }
    void SetUp() override { Manager(); }

    void WriteList(const std::string& text) { Dir().Write(kListName, text); }
    std::string ListText() { return ZokTest::ReadFile(Dir().File(kListName)); }
    nlohmann::json ListJson() { return nlohmann::json::parse(ListText()); }

    static ApplicationInfo App(int tag, const std::string& name)
    {
        ApplicationInfo app;
        app.service_tag = tag;
        app.app_name = name;
        return app;
    }

    // Builds one entry as compact JSON with the seven fields the manager writes; extra is spliced
    // in before the closing brace to add fields of its own.
    static std::string Entry(const std::string& name, int tag, const std::string& extra = "")
    {
        return R"({"app_name":")" + name + R"(","jar_name":"","jar_md":"","service_tag":)" + std::to_string(tag) +
               R"(,"cpu_num":-1,"mem_num":-1,"jar_size":0)" + extra + "}";
    }
};

TEST_F(AppList, ReadsEntriesAndAnswersLookups)
{
    // Tag 3 appears twice and beta carries an unknown note field, which the reader accepts.
    WriteList("[" + Entry("alpha", 3) + "," + Entry("beta", 4, R"(,"note":"x")") + "," + Entry("gamma", 3) + "]");
    ASSERT_EQ(Manager().ReadAppInfo(), 0);
    EXPECT_EQ(Manager().GetAppListSize(), 3u);
    EXPECT_TRUE(Manager().IsAppInList(4));
    EXPECT_FALSE(Manager().IsAppInList(5));
    // A duplicated tag resolves to the first entry in list order: alpha, not gamma.
    EXPECT_EQ(Manager().GetAppInfoByTag(3).app_name, "alpha");
    // An unknown tag gives a default entry with service_tag -1, cpu_num -1 and jar_size 0.
    ApplicationInfo missing = Manager().GetAppInfoByTag(5);
    EXPECT_EQ(missing.service_tag, -1);
    EXPECT_EQ(missing.cpu_num, -1);
    EXPECT_EQ(missing.jar_size, 0);
    // Tags come back in file order, duplicates kept.
    EXPECT_EQ(Manager().GetAllAppTag(), (std::vector<int>{3, 4, 3}));
}

TEST_F(AppList, EmptyAndNullListsAndTrailingText)
{
    // Each text must replace a loaded one-entry list with an empty one: an empty array, JSON null,
    // and an array followed by non-JSON text all read as success.
    for (const char* text : {"[]", "null", "[] trailing words"}) {
        SCOPED_TRACE(text);
        WriteList("[" + Entry("old", 1) + "]");
        ASSERT_EQ(Manager().ReadAppInfo(), 0);
        WriteList(text);
        EXPECT_EQ(Manager().ReadAppInfo(), 0);
        EXPECT_EQ(Manager().GetAppListSize(), 0u);
    }
}

struct BadEntryCase {
    const char* name;
    std::string entry;
    const char* logLine;
};

TEST_F(AppList, MalformedEntryIsRefusedAndTheListKept)
{
    // Each case first loads the valid entry, then appends one bad entry. ReadAppInfo must return
    // -1, log the reason, and keep the earlier one-entry list rather than a partial one.
    const std::string valid = Entry("kept", 9);
    const std::vector<BadEntryCase> cases = {
        {"missing jar_size",
         R"({"app_name":"a","jar_name":"","jar_md":"","service_tag":1,"cpu_num":-1,"mem_num":-1})",
         "field jar_sizedoes not exist"},
        {"fractional cpu_num",
         R"({"app_name":"a","jar_name":"","jar_md":"","service_tag":1,"cpu_num":1.5,"mem_num":-1,"jar_size":0})",
         "The type of field cpu_num is not as expected"},
        {"tag as text",
         R"({"app_name":"a","jar_name":"","jar_md":"","service_tag":"1","cpu_num":-1,"mem_num":-1,"jar_size":0})",
         "The type of field service_tag is not as expected"},
        {"element not an object", "7", "field app_namedoes not exist"},
    };
    auto& log = ZokTest::ServiceLog::Get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteList("[" + valid + "]");
        ASSERT_EQ(Manager().ReadAppInfo(), 0);
        WriteList("[" + valid + "," + c.entry + "]");
        log.Mark();
        EXPECT_EQ(Manager().ReadAppInfo(), -1);
        EXPECT_NE(log.Since().find(c.logLine), std::string::npos);
        ASSERT_EQ(Manager().GetAppListSize(), 1u);
        EXPECT_EQ(Manager().GetAppInfoByTag(9).app_name, "kept");
    }
}

TEST_F(AppList, LargeUnsignedNumberIsNarrowed)
{
    // 4294967295 does not fit in an int; it is accepted and narrowed to -1 rather than refused.
    WriteList(R"([{"app_name":"a","jar_name":"","jar_md":"","service_tag":2,"cpu_num":-1,)"
              R"("mem_num":4294967295,"jar_size":0}])");
    ASSERT_EQ(Manager().ReadAppInfo(), 0);
    EXPECT_EQ(Manager().GetAppInfoByTag(2).mem_num, -1);
}

TEST_F(AppList, FileThatIsNotJsonIsReportedOnceUntilMended)
{
    auto& log = ZokTest::ServiceLog::Get();
    // The parse error is logged on the first failed read only, and the list from the last good
    // read stays loaded.
    const std::string line = "read app info error, check file is json format";
    WriteList("[" + Entry("kept", 1) + "]");
    ASSERT_EQ(Manager().ReadAppInfo(), 0);
    WriteList("{not json");
    log.Mark();
    EXPECT_EQ(Manager().ReadAppInfo(), -2);
    EXPECT_EQ(Manager().ReadAppInfo(), -2);
    std::string text = log.Since();
    size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos);
    // Searching past the first match proves the line appears once across both failed reads.
    EXPECT_EQ(text.find(line, first + 1), std::string::npos);
    EXPECT_EQ(Manager().GetAppListSize(), 1u);

    // A good read re-arms the report, so the next failure, an empty file, logs the line again.
    WriteList("[]");
    EXPECT_EQ(Manager().ReadAppInfo(), 0);
    WriteList("");
    log.Mark();
    EXPECT_EQ(Manager().ReadAppInfo(), -2);
    EXPECT_NE(log.Since().find(line), std::string::npos);
}

TEST_F(AppList, ChangesAreWrittenInTheListFormat)
{
    WriteList("[]");
    ASSERT_EQ(Manager().ReadAppInfo(), 0);
    Manager().AddAppInfo(App(7, "first"));
    // Written as a pretty-printed array with four-space indents, keys in alphabetical order and no
    // trailing newline.
    EXPECT_EQ(ListText(), "[\n"
                          "    {\n"
                          "        \"app_name\": \"first\",\n"
                          "        \"cpu_num\": -1,\n"
                          "        \"jar_md\": \"\",\n"
                          "        \"jar_name\": \"\",\n"
                          "        \"jar_size\": 0,\n"
                          "        \"mem_num\": -1,\n"
                          "        \"service_tag\": 7\n"
                          "    }\n"
                          "]");
    Manager().DeleteAppInfo("first");
    // An empty list is written as [] with no inner line break.
    EXPECT_EQ(ListText(), "[]");
}

TEST_F(AppList, ModifyAndDeleteTouchEveryMatchingEntry)
{
    // Two entries share name a and tag 1; b carries an unknown field.
    WriteList("[" + Entry("a", 1) + "," + Entry("b", 2, R"(,"note":"dropped")") + "," + Entry("a", 1) + "]");
    ASSERT_EQ(Manager().ReadAppInfo(), 0);
    // The name here differs from the listed one, yet both tag-1 entries get the jar fields and
    // keep the name a, so the match does not use this name.
    ApplicationInfo jar = App(1, "ignored");
    jar.jar_name = "app.jar";
    jar.jar_md = std::string(64, 'a');
    jar.jar_size = 1234;
    Manager().ModifyAppJarInfo(jar);
    nlohmann::json list = ListJson();
    ASSERT_EQ(list.size(), 3u);
    for (int i : {0, 2}) {
        EXPECT_EQ(list[i]["jar_name"], "app.jar");
        EXPECT_EQ(list[i]["jar_size"], 1234);
        EXPECT_EQ(list[i]["app_name"], "a");
    }
    EXPECT_EQ(list[1]["jar_size"], 0);
    // Rewriting the file drops unknown fields; only the known members are written back.
    EXPECT_FALSE(list[1].contains("note"));

    // Deleting by name removes both a entries; an unknown name leaves the file byte for byte
    // unchanged.
    Manager().DeleteAppInfo("a");
    EXPECT_EQ(Manager().GetAllAppTag(), std::vector<int>{2});
    std::string before = ListText();
    Manager().DeleteAppInfo("nobody");
    EXPECT_EQ(ListText(), before);
}

TEST_F(AppList, DeleteByTagKeepsTheApplicationsOtherTags)
{
    WriteList("[" + Entry("a", 1) + "," + Entry("a", 2) + "," + Entry("b", 1) + "]");
    ASSERT_EQ(Manager().ReadAppInfo(), 0);
    // Entries with tag 1 go whatever their name, so a's tag-2 entry stays; an unknown tag leaves
    // the file untouched.
    Manager().DeleteAppInfoByTag(1);
    EXPECT_EQ(Manager().GetAllAppTag(), std::vector<int>{2});
    EXPECT_EQ(Manager().GetAppInfoByTag(2).app_name, "a");
    std::string before = ListText();
    Manager().DeleteAppInfoByTag(9);
    EXPECT_EQ(ListText(), before);
}

TEST_F(AppList, ChangeKeepsWhatAnotherProcessWroteMeanwhile)
{
    WriteList("[]");
    ASSERT_EQ(Manager().ReadAppInfo(), 0);
    // Another process registers a tag after this one last read the file.
    WriteList("[" + Entry("other", 21) + "]");
    // AddAppInfo rereads the file before writing, so tag 21, written behind the manager's back,
    // survives beside 22, and the delete keeps it too.
    Manager().AddAppInfo(App(22, "mine"));
    EXPECT_EQ(Manager().GetAllAppTag(), (std::vector<int>{21, 22}));
    Manager().DeleteAppInfo("mine");
    EXPECT_EQ(Manager().GetAllAppTag(), std::vector<int>{21});
}

TEST_F(AppList, TwoProcessesAndTwoThreadsUpdatingTogetherLoseNothing)
{
    // Two forked children each run two threads adding 40 consecutive tags, starting at 1000, 1500,
    // 2000 and 2500. All 160 must end up in the file, so no add may overwrite another's.
    constexpr int perWorker = 40;
    WriteList("[]");
    ZokTest::Gate go;
    auto addRange = [](int first) {
        for (int i = 0; i < perWorker; ++i) {
            AppInfoManager::GetInstance().AddAppInfo(App(first + i, "w" + std::to_string(first)));
        }
    };
    std::vector<pid_t> children;
    for (int worker : {1000, 2000}) {
        children.push_back(SpawnChild(Dir().Path(), [&, worker] {
            CHILD_CHECK(go.Wait(), 1);
            std::thread second(addRange, worker + 500);
            addRange(worker);
            second.join();
            return 0;
        }));
    }
    go.Open();
    go.Open();
    for (pid_t child : children) {
        EXPECT_EQ(ReapChild(child), 0);
    }
    // The parent's manager sees every tag the children wrote.
    std::vector<int> tags = Manager().GetAllAppTag();
    EXPECT_EQ(tags.size(), 4u * perWorker);
    for (int first : {1000, 1500, 2000, 2500}) {
        for (int i = 0; i < perWorker; ++i) {
            EXPECT_TRUE(Manager().IsAppInList(first + i)) << first + i;
        }
    }
}

TEST_F(AppList, FailedWriteLeavesTheOldList)
{
    WriteList("[" + Entry("kept", 5) + "]");
    ASSERT_EQ(Manager().ReadAppInfo(), 0);
    const std::string before = ListText();
    // The child caps file size at 16 bytes and ignores SIGXFSZ, so an oversized write fails with
    // an error instead of killing the process, and the add cannot store its list.
    pid_t child = SpawnChild(Dir().Path(), [] {
        // No file may grow past a few bytes in this process.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        AppInfoManager::GetInstance().AddAppInfo(App(6, "lost"));
        return 0;
    });
    EXPECT_EQ(ReapChild(child), 0);
    // The file keeps its old bytes, so a failed write never leaves it truncated.
    EXPECT_EQ(ListText(), before);
    EXPECT_EQ(Manager().ReadAppInfo(), 0);
    EXPECT_EQ(Manager().GetAllAppTag(), std::vector<int>{5});
}

TEST_F(AppList, NameThatIsNotUtf8IsWrittenWithReplacement)
{
    WriteList("[]");
    // 0xff is not valid UTF-8; it is written as the UTF-8 replacement character EF BF BD instead
    // of failing the write, and reading back gives that name.
    Manager().AddAppInfo(App(8, "bad\xff" "name"));
    EXPECT_NE(ListText().find("bad\xEF\xBF\xBDname"), std::string::npos);
    ASSERT_EQ(Manager().ReadAppInfo(), 0);
    EXPECT_EQ(Manager().GetAppInfoByTag(8).app_name, "bad\xEF\xBF\xBDname");
}

// A list that does not read keeps its bytes in a file beside it and is
// written back with the entries that stand whole before the damage; a list
// that reads is left alone.
TEST_F(AppList, DamagedListKeepsItsBytesAsideAndTheEntriesBeforeTheDamage)
{
    // Each case writes a damaged list and expects ReadAppInfo to fail. RecoverAppInfo then returns
    // the count of entries kept and sets keptAt to a copy of the damaged bytes.
    const std::string a = Entry("alpha", 3);
    const std::string b = Entry("beta", 4);
    struct Case {
        const char* name;
        std::string text;
        std::vector<int> kept;
    };
    const std::vector<Case> cases = {
        {"cut in the third entry", "[" + a + ",\n" + b + ",\n" + b.substr(0, 20), {3, 4}},
        {"cut after a comma", "[" + a + ",", {3}},
        {"an entry of the wrong kind between good ones", "[" + a + R"(,{"app_name":1},)" + b + "]", {3}},
        {"cut in the first entry", "[" + a.substr(0, 30), {}},
        {"not a list", "garbage", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteList(c.text);
        ASSERT_NE(Manager().ReadAppInfo(), 0);
        std::string keptAt;
        EXPECT_EQ(Manager().RecoverAppInfo(keptAt), static_cast<int>(c.kept.size()));
        EXPECT_EQ(ZokTest::ReadFile(keptAt), c.text);
        // rfind at position 0 checks that keptAt begins with the list path, so the copy sits
        // beside the list under a longer name.
        EXPECT_EQ(keptAt.rfind(Manager().GetListPath(), 0), 0u) << keptAt;
        ASSERT_EQ(Manager().ReadAppInfo(), 0);
        EXPECT_EQ(Manager().GetAllAppTag(), c.kept);
        // Removed so copies do not pile up in the shared folder, which the next test scans.
        std::remove(keptAt.c_str());
    }
    WriteList("[" + a + "]");
    std::string keptAt;
    // A list that reads is not touched: -1, an empty keptAt and the same bytes.
    EXPECT_EQ(Manager().RecoverAppInfo(keptAt), -1);
    EXPECT_EQ(keptAt, "");
    EXPECT_EQ(ListText(), "[" + a + "]");
}

// Room for the damaged list's bytes but not for the list written back (a
// full disk): the recovery fails and changes nothing, so no caller takes the
// entries before the damage for listed.
TEST_F(AppList, RecoveryThatCannotWriteTheListBackFailsAndChangesNothing)
{
    // A good list is loaded first, so the forked child starts with tag 7 in memory.
    WriteList("[" + Entry("held", 7) + "]");
    ASSERT_EQ(Manager().ReadAppInfo(), 0);
    const std::string damaged = "[" + Entry("alpha", 3) + ",\n" + Entry("beta", 4) + ",\n{";
    WriteList(damaged);
    pid_t child = SpawnChild(Dir().Path(), [&damaged] {
        signal(SIGXFSZ, SIG_IGN);
        // The list written back is indented, so longer than the damaged bytes.
        rlimit limit{damaged.size(), damaged.size()};
        setrlimit(RLIMIT_FSIZE, &limit);
        AppInfoManager& apps = AppInfoManager::GetInstance();
        std::string keptAt;
        CHILD_CHECK(apps.RecoverAppInfo(keptAt) == -1, 1);
        CHILD_CHECK(keptAt.empty(), 2);
        // Nothing from the failed recovery reaches the loaded list, and tag 7 loaded before is
        // still answered.
        CHILD_CHECK(!apps.IsAppInList(3) && !apps.IsAppInList(4), 3);
        CHILD_CHECK(apps.IsAppInList(7), 4);
        return 0;
    });
    EXPECT_EQ(ReapChild(child), 0);
    // The damaged file is unchanged, and no copy named after the list is left in the folder.
    EXPECT_EQ(ListText(), damaged);
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(Dir().Path())) {
        std::string name = entry.path().filename().string();
        if (name.rfind(kListName, 0) == 0 && name != kListName) {
            kept.push_back(name);
        }
    }
    EXPECT_EQ(kept, std::vector<std::string>{}) << "a copy of the damaged list is left";
}

}  // namespace
