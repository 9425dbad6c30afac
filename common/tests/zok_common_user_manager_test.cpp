/*
 * Tests the user manager, which maps configured user names to ids and folders through
 * ZokCommonUserGetUserList, ZokCommonUserCheck, ZokCommonUserGetZokUser and
 * ZokCommonUserGetCurUser. The Users fixture, once per process, points ZOK_CONFIG_PATH at a
 * private folder and runs the daemon's configuration read there. Each test then either rewrites
 * zok_offload.conf and reloads it as the daemon does, or hands a JSON value straight to the
 * singleton's ReloadUserConfig. The manager's state is process-wide, so tests that check the list
 * first replace it. Log expectations read only what was written after a mark. The record's
 * from_json and its equality are also checked on their own.
 */
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc_test_support.h"
#include "temp_dir.h"
#include "zok_common_config.h"
#include "zok_common_user_manager.h"

using namespace Zok;
using namespace Zok::Common::User;
using nlohmann::json;

namespace {

// Name of the real user id from the password database, or an empty string when that id has no
// entry; tests compare it with the manager's fallback user.
std::string LoginName()
{
    // getpwuid returns a pointer into a static buffer, so the name is copied into the returned
    // string before another lookup can overwrite it.
    struct passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "";
}

// The device configuration of this test process: "zok_offload.conf" in a
// folder of its own, rewritten and reloaded by each test that needs it.
class Users : public ::testing::Test {
protected:
    // A function-local static keeps the folder alive for the whole process, because the
    // configuration path taken from it stays in the environment across tests.
    static ZokTest::TempDir& Dir()
    {
        static ZokTest::TempDir dir;
        return dir;
    }
    void SetUp() override
    {
        // The lambda runs once per process: it writes an empty configuration, points
        // ZOK_CONFIG_PATH at it and runs the daemon read. Its result is cached, so a failed first
        // read fails every later test as well.
        static bool ready = [] {
            ZokTest::ServiceLog::Get();
            Dir().Write("zok_offload.conf", "{}");
            // The final 1 overwrites any value inherited from the parent environment.
            setenv("ZOK_CONFIG_PATH", Dir().Path().c_str(), 1);
            return ZokCommonConfigInit(CONFIG_READ_DAEMON);
        }();
        ASSERT_TRUE(ready);
    }

    // Replaces the configured user list and reloads it as the daemon does.
    void Configure(const std::string& conf)
    {
        // Order matters: the file is rewritten, the configuration layer rereads it, and only then
        // does the user manager rebuild its list from the reread configuration.
        Dir().Write("zok_offload.conf", conf);
        ASSERT_TRUE(ZokCommonReloadFile(CONFIG_FILE_TARGET));
        ZokCommonUserReloadUser();
    }

    // Skips the file and the configuration reader, so tests can give the manager JSON types that
    // the file reader would refuse.
    static void Load(const json& list) { ZokCommonUserManager::GetInstance().ReloadUserConfig(list); }
};

// With an empty configuration the manager falls back to one user: the login name, the real uid and
// the relative folder "./".
TEST_F(Users, WithoutUserListTheLoginUserIsTheOnlyUser)
{
    Configure("{}");
    const std::string login = LoginName();
    ASSERT_FALSE(login.empty());
    EXPECT_EQ(ZokCommonUserGetUserList(), std::vector<std::string>{login});
    EXPECT_EQ(ZokCommonUserGetCurUser(), login);
    EXPECT_EQ(ZokCommonUserCheck(login), static_cast<uint32_t>(getuid()));
    EXPECT_EQ(ZokCommonUserGetZokUser(login), ZokUser(getuid(), login, "./"));
}

TEST_F(Users, LooksUsersUpByExactName)
{
    // Duplicate names, an extra key and a zero id all load in file order. Lookups return the first
    // match, so "ann" resolves to id 1000, not 1002.
    Configure(R"({"user_list": [
        {"user_id": 1000, "user_name": "ann", "user_directory": "/nowhere/ann"},
        {"user_id": 1001, "user_name": "bob", "user_directory": "./bob", "shell": "ignored"},
        {"user_id": 1002, "user_name": "ann", "user_directory": "/second"},
        {"user_id": 0, "user_name": "zero", "user_directory": ""}]})");
    EXPECT_EQ(ZokCommonUserGetUserList(), (std::vector<std::string>{"ann", "bob", "ann", "zero"}));
    struct Case {
        std::string name;
        ZokUser expected;
    };
    // Lookup is exact and case-sensitive: "Ann" and the empty name match nothing and give the
    // default record with id 0. Check returns the record's id, so the user named "zero" returns 0
    // even though it is found.
    const std::vector<Case> cases = {
        {"ann", ZokUser(1000, "ann", "/nowhere/ann")},
        {"bob", ZokUser(1001, "bob", "./bob")},
        {"zero", ZokUser(0, "zero", "")},
        {"Ann", ZokUser()},
        {"", ZokUser()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ZokCommonUserGetZokUser(c.name), c.expected);
        EXPECT_EQ(ZokCommonUserCheck(c.name), c.expected.user_id);
    }
    auto& log = ZokTest::ServiceLog::Get();
    // The mark limits Since to the two failure lines written by the lookups of the unlisted name
    // "carl".
    log.Mark();
    EXPECT_EQ(ZokCommonUserCheck("carl"), 0u);
    EXPECT_EQ(ZokCommonUserGetZokUser("carl"), ZokUser());
    std::string text = log.Since();
    EXPECT_NE(text.find("Check failed, \"carl\" is not in the configuration file"), std::string::npos);
    EXPECT_NE(text.find("GetZokUser failed, user carl is not in the configuration file"), std::string::npos);
    // The login name does not come from the list.
    EXPECT_EQ(ZokCommonUserGetCurUser(), LoginName());
}

TEST_F(Users, ListThatIsNotAnArrayLoadsNobody)
{
    auto& log = ZokTest::ServiceLog::Get();
    struct Case {
        json value;
        int typeCode;
    };
    // Each case pairs a non-array value with the numeric JSON type that the error line prints: 1
    // for an object, 0 for null and 3 for a string.
    const std::vector<Case> cases = {{json::object({{"user_name", "ann"}}), 1}, {json(), 0}, {json("ann"), 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typeCode);
        // A one-user list is loaded before each case, so the check shows that a bad value clears
        // the previous list rather than keeping it.
        Load(json::array({{{"user_id", 1}, {"user_name", "old"}, {"user_directory", "d"}}}));
        log.Mark();
        Load(c.value);
        EXPECT_NE(log.Since().find("user config type error, cur type is " + std::to_string(c.typeCode)),
                  std::string::npos);
        EXPECT_TRUE(ZokCommonUserGetUserList().empty());
        EXPECT_EQ(ZokCommonUserCheck("old"), 0u);
    }
    log.Mark();
    // An empty array is a valid list: it empties the manager without logging a type error.
    Load(json::array());
    EXPECT_TRUE(ZokCommonUserGetUserList().empty());
    EXPECT_EQ(log.Since().find("type error"), std::string::npos);
}

TEST_F(Users, LoadStopsAtAnEntryThatIsNotAnObject)
{
    auto& log = ZokTest::ServiceLog::Get();
    log.Mark();
    Load(json::parse(R"([{"user_id": 5, "user_name": "ann", "user_directory": "d"}, "bob",
                        {"user_id": 6, "user_name": "carl", "user_directory": "d"}])"));
    // Loading stops at the string at index 1. "ann", read before it, stays listed; "carl", after
    // it, is never read.
    EXPECT_NE(log.Since().find("data[1] type error, cur type is 3"), std::string::npos);
    EXPECT_EQ(ZokCommonUserGetUserList(), std::vector<std::string>{"ann"});
}

TEST_F(Users, MalformedEntriesKeepWhatWasReadBeforeTheFault)
{
    struct Case {
        const char* name;
        json entry;
        ZokUser expected;
        const char* logPart;  // empty when the entry converts without error
    };
    // from_json reads id, then name, then directory, and stops at the first conversion error,
    // which it logs. Fields read before the fault keep their values: a numeric name after id 7
    // gives ZokUser(7, "", ""), while a text id fails first and leaves the default record.
    const std::vector<Case> cases = {
        {"no user_id", {{"user_name", "ann"}, {"user_directory", "d"}}, ZokUser(), "key 'user_id' not found"},
        {"name is a number", {{"user_id", 7}, {"user_name", 12}, {"user_directory", "d"}}, ZokUser(7, "", ""),
         "type must be string, but is number"},
        {"id is text", {{"user_id", "7"}, {"user_name", "ann"}, {"user_directory", "d"}}, ZokUser(),
         "type must be number, but is string"},
        {"no directory", {{"user_id", 7}, {"user_name", "ann"}}, ZokUser(7, "ann", ""),
         "key 'user_directory' not found"},
        {"id wraps at 32 bits", {{"user_id", 4294967297ULL}, {"user_name", "a"}, {"user_directory", "d"}},
         ZokUser(1, "a", "d"), ""},
        {"negative id keeps low bits", {{"user_id", -1}, {"user_name", "a"}, {"user_directory", "d"}},
         ZokUser(4294967295u, "a", "d"), ""},
        {"fraction truncated", {{"user_id", 7.9}, {"user_name", "a"}, {"user_directory", "d"}},
         ZokUser(7, "a", "d"), ""},
        {"huge fraction", {{"user_id", 1e300}, {"user_name", "a"}, {"user_directory", "d"}}, ZokUser(0, "a", "d"),
         ""},
        {"boolean id", {{"user_id", true}, {"user_name", "a"}, {"user_directory", "d"}}, ZokUser(1, "a", "d"), ""},
    };
    auto& log = ZokTest::ServiceLog::Get();
    // Numbers convert to the 32-bit id without an error: 4294967297 (2^32 + 1) keeps its low bits
    // as 1, -1 becomes 4294967295, 7.9 truncates to 7, 1e300 gives 0 and true gives 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZokUser user;
        log.Mark();
        from_json(c.entry, user);
        EXPECT_EQ(user, c.expected);
        std::string text = log.Since();
        // An empty logPart means the conversion must log no error line at all.
        if (*c.logPart != '\0') {
            EXPECT_NE(text.find("error occurred when writing json to ZokUser, errMsg: "), std::string::npos);
            EXPECT_NE(text.find(c.logPart), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("error occurred"), std::string::npos);
        }
    }
    // The half-filled record stays listed under its (empty) name.
    Load(json::array({{{"user_name", "ann"}, {"user_directory", "d"}}}));
    EXPECT_EQ(ZokCommonUserGetUserList(), std::vector<std::string>{""});
    // Lookup matches the stored empty name, not the name in the JSON, so "ann" gives the default
    // record.
    EXPECT_EQ(ZokCommonUserGetZokUser("ann"), ZokUser());
}

TEST_F(Users, ReloadFollowsTheConfigurationButNotTheLoginName)
{
    Configure(R"({"user_list": [{"user_id": 1, "user_name": "first", "user_directory": "d"}]})");
    EXPECT_EQ(ZokCommonUserGetUserList(), std::vector<std::string>{"first"});
    // A second reload replaces the list instead of merging with it, so "first" is no longer found.
    Configure(R"({"user_list": [{"user_id": 2, "user_name": "second", "user_directory": "d"}]})");
    EXPECT_EQ(ZokCommonUserGetUserList(), std::vector<std::string>{"second"});
    EXPECT_EQ(ZokCommonUserCheck("first"), 0u);
    // The current user stays the login name whatever the configured list holds.
    EXPECT_EQ(ZokCommonUserGetCurUser(), LoginName());
}

TEST_F(Users, UserFileWithAWrongListIsRefused)
{
    // A list of the wrong JSON type, or a file that is not JSON, fails the
    // configuration read itself, so the daemon never starts with it.
    for (const char* conf : {R"({"user_list": "ann"})", R"({"user_list": [)"}) {
        SCOPED_TRACE(conf);
        // Runs in a child so the refused file and the failed init affect only the child's
        // configuration state. The child exits 0 only when the raw file reload succeeds and the
        // daemon read then fails.
        pid_t child = ZokTest::SpawnChild(Dir().Path(), [&] {
            Dir().Write("zok_offload.conf", conf);
            return ZokCommonReloadFile(CONFIG_FILE_TARGET) && !ZokCommonConfigInit(CONFIG_READ_DAEMON) ? 0 : 1;
        });
        EXPECT_EQ(ZokTest::ReapChild(child), 0);
    }
    // The child wrote into the same folder the parent reads, so the shared file is reset to an
    // empty configuration and reloaded here.
    Configure("{}");
}

// Equality compares all three fields. A default record has id 0 and an empty name and folder,
// which is what failed lookups return.
TEST(ZokUserRecord, EqualityNeedsIdNameAndDirectory)
{
    EXPECT_EQ(ZokUser(3, "a", "d"), ZokUser(3, "a", "d"));
    EXPECT_NE(ZokUser(3, "a", "d"), ZokUser(3, "a", "e"));
    EXPECT_NE(ZokUser(3, "a", "d"), ZokUser(4, "a", "d"));
    EXPECT_NE(ZokUser(3, "a", "d"), ZokUser(3, "b", "d"));
    ZokUser empty;
    EXPECT_EQ(empty.user_id, 0u);
    EXPECT_TRUE(empty.user_name.empty() && empty.user_directory.empty());
}

}  // namespace
