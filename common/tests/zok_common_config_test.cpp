/*
 * Tests the configuration service: the default every key gives with no files, where zok_user.conf,
 * zok_offload.conf and executor.conf are looked for, and which errors fail a start and which do
 * not. It also covers the on-demand, reload and concurrent paths of the getters. Each test builds
 * a Scene, which moves into a fresh temporary folder, sets or clears ZOK_CONFIG_PATH and resets
 * the service. Files written there are read by the next ZokCommonConfigInit, or by the first
 * getter that needs them. Log lines are checked through LogCapture objects, which the tests create
 * before the call whose lines they inspect.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../src/zok_common_config_read.h"
#include "temp_dir.h"
#include "zok_common_config.h"
#include "zok_log_capture.h"
#include "zok_util.h"

using namespace Zok;
using ZokTest::LogCapture;
using ZokTest::ScopedChdir;
using ZokTest::ScopedEnv;
using ZokTest::TempDir;

namespace {

// Default of both image-info keys: empty name and md and size 0, compared as a parsed JSON object.
const nlohmann::json kImageInfo = nlohmann::json::parse(R"({"image_name":"","image_md":"","image_size":0})");

// A working directory of its own, ZOK_CONFIG_PATH as given, and a fresh
// configuration service that will start inside them.
struct Scene {
    // Members are built in declaration order before the body runs, so by the time of the reset the
    // folder exists, the working directory is inside it and the variable is set; nullptr stands
    // for an unset ZOK_CONFIG_PATH, as the search-order cases use it.
    explicit Scene(const char* configPath = nullptr) : env("ZOK_CONFIG_PATH", configPath)
    {
        ZokConfigResetForTest();
    }
    // The reset in the body runs before any member is destroyed, while the folder and variable
    // still exist; the members are then undone in reverse: variable, working directory, folder.
    ~Scene() { ZokConfigResetForTest(); }
    TempDir dir;
    ScopedChdir cwd{dir.Path()};
    ScopedEnv env;
};

class ConfigTest : public ::testing::Test {
protected:
    // Starts the log before the service so that its first lines are kept.
    LogCapture warmUp;
};

// Resolves path to its absolute form without links, the form the service's log lines are compared
// against; gives "" when the path does not resolve, so a missing file makes the log match fail
// instead of crashing.
std::string RealPath(const std::string& path)
{
    // realpath given a buffer writes up to PATH_MAX bytes into it.
    char buffer[PATH_MAX] = {0};
    return realpath(path.c_str(), buffer) != nullptr ? buffer : "";
}

// The default user list: one entry for the running user, with the uid as an unsigned 32-bit
// number, the login name and "./" as directory.
nlohmann::json DefaultUserList()
{
    return nlohmann::json::array(
        {{{"user_id", static_cast<uint32_t>(getuid())}, {"user_name", Utils::GetLoginUser()}, {"user_directory", "./"}}});
}

}  // namespace

// Besides its own default, each key answers the getters of the other kinds with their failure
// values INT_MIN, "" or null, so every key is bound to exactly one kind.
TEST_F(ConfigTest, EveryKeyHasItsDefaultWithNoFiles)
{
    const std::vector<std::pair<ZokConfigKey, int>> numbers = {
        {HOST_CONFIG_CERT_WARNING_TIME, 30}, {HOST_CONFIG_CERT_CHECK_PERIOD_TIME, 7},
        {HOST_CONFIG_CRL_WARNING_TIME, 30}, {HOST_CONFIG_CRL_CHECK_PERIOD_TIME, 3},
        {HOST_CONFIG_CHANNEL_TIME_OUT, 120}, {HOST_CONFIG_TLS_SWITCH, 1},
        {HOST_CONFIG_COMMUNICATION_PORT, 17531}, {TARGET_CONFIG_EXECUTOR_TYPE, 0},
        {TARGET_CONFIG_EXECUTOR_TAG, 0}, {TARGET_CONFIG_KEEPALIVE, 0},
        {TARGET_CONFIG_CHANNEL_TIME_OUT, 120}, {TARGET_CONFIG_THREAD_POOL_NUMS, 0},
        {TARGET_CONFIG_TLS_SWITCH, 1}, {TARGET_CONFIG_IP_WHITE_LIST_SWITCH, 1},
        {TARGET_CONFIG_CERT_WARNING_TIME, 30}, {TARGET_CONFIG_CERT_CHECK_PERIOD_TIME, 7},
        {TARGET_CONFIG_COMMUNICATION_PORT, 17531}, {TARGET_CONFIG_APP_EXECUTOR_NUM, 5},
        {TARGET_CONFIG_CRL_WARNING_TIME, 30}, {TARGET_CONFIG_CRL_CHECK_PERIOD_TIME, 7},
    };
    const std::vector<std::pair<ZokConfigKey, std::string>> strings = {
        {HOST_CONFIG_OFFLOAD_IPLIST, ""}, {HOST_CONFIG_CERT_PATH, "./"},
        {HOST_CONFIG_CERT_BAK_PATH, "./cert-bak"}, {TARGET_CONFIG_LISTEN_IP, "127.0.0.1"},
        {TARGET_CONFIG_CERT_PATH, "./"}, {TARGET_CONFIG_CERT_BAK_PATH, "./cert-bak"},
        {TARGET_CONFIG_MAIN_FUNC, ""}, {TARGET_CONFIG_JVM_CONFIG, ""},
        {TARGET_CONFIG_JVM_CLASSPATH, ""}, {TARGET_CONFIG_BINARY_PATH, "./"},
        {TARGET_CONFIG_CGROUP_DIR, "zok"},
    };
    const std::vector<std::pair<ZokConfigKey, nlohmann::json>> structs = {
        {TARGET_CONFIG_C_IMAGE_INFO, kImageInfo},
        {TARGET_CONFIG_JAVA_IMAGE_INFO, kImageInfo},
        {TARGET_CONFIG_USER_LIST, DefaultUserList()},
    };
    // Every valid key but 11 has exactly one entry.
    ASSERT_EQ(numbers.size() + strings.size() + structs.size(), 34u);

    // Each mode gets a fresh Scene, so no mode sees values that another mode's start left in the
    // service.
    for (ZokConfigReadMode mode : {CONFIG_READ_HOST, CONFIG_READ_DAEMON, CONFIG_READ_EXECUTOR}) {
        SCOPED_TRACE(mode);
        Scene scene;
        // With no files anywhere, every mode still starts successfully.
        EXPECT_TRUE(ZokCommonConfigInit(mode));
        for (const auto& [key, value] : numbers) {
            EXPECT_EQ(ZokCommonGetNumValue(key), value) << key;
            EXPECT_EQ(ZokCommonGetStringValue(key), "") << key;
            EXPECT_TRUE(ZokCommonGetStructValue(key).is_null()) << key;
        }
        for (const auto& [key, value] : strings) {
            EXPECT_EQ(ZokCommonGetStringValue(key), value) << key;
            EXPECT_EQ(ZokCommonGetNumValue(key), INT_MIN) << key;
            EXPECT_TRUE(ZokCommonGetStructValue(key).is_null()) << key;
        }
        for (const auto& [key, value] : structs) {
            EXPECT_EQ(ZokCommonGetStructValue(key), value) << key;
            EXPECT_EQ(ZokCommonGetNumValue(key), INT_MIN) << key;
        }
        // nlohmann compares a signed and an unsigned number by value, so the equality above cannot
        // tell how user_id is stored; this check pins it to the unsigned type that the uint32_t
        // cast gives.
        EXPECT_TRUE(ZokCommonGetStructValue(TARGET_CONFIG_USER_LIST)[0]["user_id"].is_number_unsigned());
    }
}

TEST_F(ConfigTest, KeysWithoutEntryGiveFailureValues)
{
    Scene scene;
    LogCapture log;
    // Key 11 lies inside the key range but has no entry, so, like a getter of the wrong kind, it
    // gives the failure value without the invalid-key warning.
    auto key11 = static_cast<ZokConfigKey>(11);
    EXPECT_EQ(ZokCommonGetNumValue(key11), INT_MIN);
    EXPECT_EQ(ZokCommonGetStringValue(key11), "");
    EXPECT_TRUE(ZokCommonGetStructValue(key11).is_null());
    EXPECT_EQ(ZokCommonGetStringValue(HOST_CONFIG_CERT_WARNING_TIME), "");
    EXPECT_EQ(ZokCommonGetNumValue(HOST_CONFIG_OFFLOAD_IPLIST), INT_MIN);
    EXPECT_EQ(log.Count("config key is invalid"), 0u);

    // Keys outside the range, 0 and 36 here, log a warning that names the key.
    EXPECT_EQ(ZokCommonGetNumValue(static_cast<ZokConfigKey>(36)), INT_MIN);
    EXPECT_EQ(ZokCommonGetStringValue(static_cast<ZokConfigKey>(0)), "");
    EXPECT_TRUE(ZokCommonGetStructValue(static_cast<ZokConfigKey>(-1)).is_null());
    EXPECT_NE(log.Line("config key is invalid, key is 36").find("[warning]"), std::string::npos);
    EXPECT_TRUE(log.Contains("config key is invalid, key is 0"));
    // -1 cast to the key enum is logged as 4294967295, that is, 2^32 − 1 read back as an unsigned
    // 32-bit value.
    EXPECT_TRUE(log.Contains("config key is invalid, key is 4294967295"));
}

TEST_F(ConfigTest, SearchOrderOfConfigurationFiles)
{
    struct Case {
        const char* name;
        const char* configPath;  // ZOK_CONFIG_PATH, nullptr for unset
        std::vector<std::pair<std::string, int>> files;  // folder/file name -> port written there
        int expected;
    };
    // "conf/" is the folder ZOK_CONFIG_PATH names, "" is the working directory, and "~/" is a
    // folder literally named ~ inside it, not the home directory. The first place holding the file
    // wins. A variable that is missing, empty or names the file "plain" falls through to the
    // working directory. 17531 is the default port when no file exists anywhere.
    const std::vector<Case> cases = {
        {"env folder first", "conf", {{"conf/", 1001}, {"", 1002}, {"~/", 1003}}, 1001},
        {"cwd before ~", nullptr, {{"", 1002}, {"~/", 1003}}, 1002},
        {"~ taken literally", nullptr, {{"~/", 1003}}, 1003},
        {"env folder without file", "conf", {{"", 1002}, {"~/", 1003}}, 1002},
        {"env folder without file, ~ only", "conf", {{"~/", 1003}}, 1003},
        {"env missing", "missing", {{"", 1002}}, 1002},
        {"env empty", "", {{"", 1002}}, 1002},
        {"env is a file", "plain", {{"", 1002}}, 1002},
        {"nothing anywhere", nullptr, {}, 17531},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs once for the host file under host mode and once for the target file under
        // daemon mode, so both follow the same search.
        for (const char* file : {"zok_user.conf", "zok_offload.conf"}) {
            Scene scene(c.configPath);
            // conf always exists and plain is always a file, so the cases differ only in which
            // files are written and what the variable names.
            scene.dir.MakeDir("conf");
            scene.dir.Write("plain", "{}");
            for (const auto& [folder, port] : c.files) {
                scene.dir.Write(folder + file, "{\"communication_port\": " + std::to_string(port) + "}");
            }
            bool host = std::string(file) == "zok_user.conf";
            EXPECT_TRUE(ZokCommonConfigInit(host ? CONFIG_READ_HOST : CONFIG_READ_DAEMON));
            EXPECT_EQ(ZokCommonGetNumValue(host ? HOST_CONFIG_COMMUNICATION_PORT : TARGET_CONFIG_COMMUNICATION_PORT),
                      c.expected)
                << file;
        }
    }
}

TEST_F(ConfigTest, ConfigPathIsLoggedWhenUsedAndWarnedWhenUnusable)
{
    {
        Scene scene("conf");
        scene.dir.MakeDir("conf");
        LogCapture log;
        ZokCommonConfigInit(CONFIG_READ_HOST);
        // The folder from the variable is logged as its resolved path with a trailing slash, not
        // as written.
        EXPECT_TRUE(log.Contains("use env ZOK_CONFIG_PATH:" + RealPath(scene.dir.File("conf")) + "/ to get config file"));
    }
    {
        Scene scene("no/such/dir");
        LogCapture log;
        ZokCommonConfigInit(CONFIG_READ_HOST);
        EXPECT_NE(log.Line("ZOK_CONFIG_PATH :no/such/dir does not exist or can't read").find("[warning]"),
                  std::string::npos);
    }
}

TEST_F(ConfigTest, ExecutorFileIsReadFromWorkingDirectoryOnly)
{
    // An executor.conf in the ZOK_CONFIG_PATH folder or in the literal ~ folder is ignored, and
    // executor_tag keeps its default 0.
    for (std::string elsewhere : {"conf/", "~/"}) {
        Scene scene("conf");
        scene.dir.MakeDir("conf");
        scene.dir.Write(elsewhere + "executor.conf", R"({"executor_tag": 7})");
        EXPECT_TRUE(ZokCommonConfigInit(CONFIG_READ_EXECUTOR));
        EXPECT_EQ(ZokCommonGetNumValue(TARGET_CONFIG_EXECUTOR_TAG), 0) << elsewhere;
    }
    Scene scene;
    scene.dir.Write("executor.conf", R"({"executor_tag": 7})");
    EXPECT_TRUE(ZokCommonConfigInit(CONFIG_READ_EXECUTOR));
    EXPECT_EQ(ZokCommonGetNumValue(TARGET_CONFIG_EXECUTOR_TAG), 7);
}

TEST_F(ConfigTest, MemberOfWrongJsonTypeFailsInit)
{
    struct Case {
        const char* file;
        ZokConfigReadMode mode;
        const char* text;
        const char* line;
    };
    // The json number in each line is the nlohmann value type of the member as parsed: float 7,
    // boolean 4, string 3, null 0, negative integer 5, unsigned 6. The config type is the kind of
    // key: 0 number, 1 string, 2 struct. The last three values lie one past each end of the 32-bit
    // range and above 2^32.
    const std::vector<Case> cases = {
        {"zok_offload.conf", CONFIG_READ_DAEMON, R"({"communication_port": 17531.0})",
         "communication_port type error, json:7, config type:0"},
        {"zok_user.conf", CONFIG_READ_HOST, R"({"host_tls_switch": true})",
         "host_tls_switch type error, json:4, config type:0"},
        {"zok_user.conf", CONFIG_READ_HOST, R"({"cert_path": 5})", "cert_path type error, json:6, config type:1"},
        {"zok_offload.conf", CONFIG_READ_DAEMON, R"({"user_list": "root"})",
         "user_list type error, json:3, config type:2"},
        {"zok_offload.conf", CONFIG_READ_DAEMON, R"({"listen_ip": null})",
         "listen_ip type error, json:0, config type:1"},
        {"executor.conf", CONFIG_READ_EXECUTOR, R"({"main_func": -3})", "main_func type error, json:5, config type:1"},
        {"executor.conf", CONFIG_READ_EXECUTOR, R"({"c_image_info": 1})",
         "c_image_info type error, json:6, config type:2"},
        // Integers that do not fit 32 bits are refused rather than wrapped.
        {"zok_offload.conf", CONFIG_READ_DAEMON, R"({"app_executor_num": 2147483648})",
         "app_executor_num type error, json:6, config type:0"},
        {"zok_offload.conf", CONFIG_READ_DAEMON, R"({"app_executor_num": -2147483649})",
         "app_executor_num type error, json:5, config type:0"},
        {"zok_offload.conf", CONFIG_READ_DAEMON, R"({"app_executor_num": 4294967301})",
         "app_executor_num type error, json:6, config type:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Scene scene;
        scene.dir.Write(c.file, c.text);
        LogCapture log;
        // A single mistyped member fails the whole start, with a warning naming it.
        EXPECT_FALSE(ZokCommonConfigInit(c.mode));
        EXPECT_NE(log.Line(c.line).find("[warning]"), std::string::npos);
    }
    // With no start call, the getter reads zok_offload.conf itself; the refused member leaves
    // app_executor_num at its default 5.
    Scene scene;
    scene.dir.Write("zok_offload.conf", R"({"app_executor_num": 4294967301})");
    EXPECT_EQ(ZokCommonGetNumValue(TARGET_CONFIG_APP_EXECUTOR_NUM), 5);
}

TEST_F(ConfigTest, InvalidJsonFailsInitAndCountsAsRead)
{
    // Four texts the JSON parser refuses: empty, unclosed, a string holding a byte that is not
    // valid UTF-8, and an object with a trailing comma.
    for (const char* text : {"", "{", "{\"cgroup_dir\": \"\xff\"}", "{\"cgroup_dir\": \"a\",}"}) {
        SCOPED_TRACE(text);
        Scene scene;
        // Write returns the file's path; it is resolved because the error line names the resolved
        // path.
        std::string path = RealPath(scene.dir.Write("zok_offload.conf", text));
        LogCapture log;
        EXPECT_FALSE(ZokCommonConfigInit(CONFIG_READ_DAEMON));
        EXPECT_NE(log.Line("error when parsing json file: " + path + ", errMsg: ").find("[error]"),
                  std::string::npos);
        // Counted as read: later calls neither read it again nor fail.
        scene.dir.Write("zok_offload.conf", R"({"cgroup_dir": "fixed"})");
        EXPECT_TRUE(ZokCommonConfigInit(CONFIG_READ_DAEMON));
        EXPECT_EQ(ZokCommonGetStringValue(TARGET_CONFIG_CGROUP_DIR), "zok");
        EXPECT_EQ(log.Count("read file is zok_offload.conf"), 1u);
    }
}

// A top-level array parses, so the start succeeds, but no member is found in it; every key keeps
// its default, with a "not find" line for each member looked up.
TEST_F(ConfigTest, DocumentThatIsNotAnObjectKeepsDefaults)
{
    Scene scene;
    std::string path = RealPath(scene.dir.Write("zok_user.conf", R"([{"communication_port": 1}])"));
    LogCapture log;
    EXPECT_TRUE(ZokCommonConfigInit(CONFIG_READ_HOST));
    EXPECT_EQ(ZokCommonGetNumValue(HOST_CONFIG_COMMUNICATION_PORT), 17531);
    EXPECT_TRUE(log.Contains("not find communication_port on " + path));
}

TEST_F(ConfigTest, MembersApplyOnlyInTheirOwnFile)
{
    // zok_user.conf supplies host keys only; its binary_path and unknown members are ignored.
    // Executor mode reads zok_offload.conf before executor.conf, so a member both files define
    // ends with the executor file's value: channel_timeout 9 then 7, executor_tag 8 then 3.
    Scene scene;
    scene.dir.Write("zok_user.conf", R"({"offload_iplist": "127.0.0.1:17531", "channel_timeout": 5,
        "communication_port": 2000, "binary_path": "/elsewhere", "unknown": [1]})");
    scene.dir.Write("zok_offload.conf", R"({"channel_timeout": 9, "cgroup_dir": "grp", "thread_pool_nums": 4,
        "communication_port": -2147483648, "user_list": [{"user_id": 5, "user_name": "u"}],
        "executor_tag": 8})");
    scene.dir.Write("executor.conf", R"({"channel_timeout": 7, "c_image_info": {"image_name": "a.so"},
        "java_image_info": [], "executor_tag": 3, "jvm_config": "-Xmx1g -Xss1m"})");
    // The modes are bit flags; OR-ing host and executor starts both, and executor mode also reads
    // the target file.
    EXPECT_TRUE(ZokCommonConfigInit(static_cast<ZokConfigReadMode>(CONFIG_READ_HOST | CONFIG_READ_EXECUTOR)));

    EXPECT_EQ(ZokCommonGetStringValue(HOST_CONFIG_OFFLOAD_IPLIST), "127.0.0.1:17531");
    EXPECT_EQ(ZokCommonGetNumValue(HOST_CONFIG_CHANNEL_TIME_OUT), 5);
    EXPECT_EQ(ZokCommonGetNumValue(HOST_CONFIG_COMMUNICATION_PORT), 2000);
    EXPECT_EQ(ZokCommonGetNumValue(TARGET_CONFIG_CHANNEL_TIME_OUT), 7);
    EXPECT_EQ(ZokCommonGetStringValue(TARGET_CONFIG_CGROUP_DIR), "grp");
    EXPECT_EQ(ZokCommonGetNumValue(TARGET_CONFIG_THREAD_POOL_NUMS), 4);
    // The lowest integer is a value like any other.
    EXPECT_EQ(ZokCommonGetNumValue(TARGET_CONFIG_COMMUNICATION_PORT), INT_MIN);
    EXPECT_EQ(ZokCommonGetStructValue(TARGET_CONFIG_USER_LIST), nlohmann::json::parse(R"([{"user_id":5,"user_name":"u"}])"));
    EXPECT_EQ(ZokCommonGetNumValue(TARGET_CONFIG_EXECUTOR_TAG), 3);
    EXPECT_EQ(ZokCommonGetStructValue(TARGET_CONFIG_C_IMAGE_INFO), nlohmann::json::parse(R"({"image_name":"a.so"})"));
    // An empty array is accepted for java_image_info, although its default is an object.
    EXPECT_EQ(ZokCommonGetStructValue(TARGET_CONFIG_JAVA_IMAGE_INFO), nlohmann::json::array());
    EXPECT_EQ(ZokCommonGetStringValue(TARGET_CONFIG_JVM_CONFIG), "-Xmx1g -Xss1m");
    // The host file's binary_path does not reach the target key, which keeps "./" because no
    // zok_executor program is found here.
    EXPECT_EQ(ZokCommonGetStringValue(TARGET_CONFIG_BINARY_PATH), "./");
}

TEST_F(ConfigTest, ExecutorTypeValidatorRefusesAllButZeroAndOne)
{
    struct Case {
        int written;
        int stored;
        const char* line;  // nullptr: no error line
    };
    // 0 and 1 pass through; 2 and -1 are logged as errors and the key keeps its default 0, while
    // executor_tag 4 from the same file still applies.
    for (const Case& c : {Case{1, 1, nullptr}, Case{0, 0, nullptr}, Case{2, 0, "CheckExecutorType error. input type is 2"},
                          Case{-1, 0, "CheckExecutorType error. input type is -1"}}) {
        SCOPED_TRACE(c.written);
        Scene scene;
        scene.dir.Write("executor.conf",
                        "{\"executor_type\": " + std::to_string(c.written) + ", \"executor_tag\": 4}");
        LogCapture log;
        // A refused value does not stop the file.
        EXPECT_TRUE(ZokCommonConfigInit(CONFIG_READ_EXECUTOR));
        EXPECT_EQ(ZokCommonGetNumValue(TARGET_CONFIG_EXECUTOR_TYPE), c.stored);
        EXPECT_EQ(ZokCommonGetNumValue(TARGET_CONFIG_EXECUTOR_TAG), 4);
        if (c.line != nullptr) {
            EXPECT_NE(log.Line(c.line).find("[error]"), std::string::npos);
        } else {
            EXPECT_FALSE(log.Contains("CheckExecutorType error"));
        }
    }
}

TEST_F(ConfigTest, FailedTargetFileStopsInitBeforeExecutorFile)
{
    Scene scene;
    // target_tls_switch holds a string where a number is expected, so reading the target file
    // fails and the start stops before executor.conf.
    scene.dir.Write("zok_offload.conf", R"({"keepalive": 1, "target_tls_switch": "on"})");
    scene.dir.Write("executor.conf", R"({"keepalive": 1})");
    LogCapture log;
    EXPECT_FALSE(ZokCommonConfigInit(CONFIG_READ_EXECUTOR));
    EXPECT_FALSE(log.Contains("read file is executor.conf"));
    // The getter finds executor.conf still unread and reads it now, as the next check shows; both
    // files give keepalive 1.
    EXPECT_EQ(ZokCommonGetNumValue(TARGET_CONFIG_KEEPALIVE), 1);
    EXPECT_TRUE(log.Contains("read file is executor.conf"));
}

TEST_F(ConfigTest, LaterCallsReadOnlyUnreadFiles)
{
    Scene scene;
    scene.dir.Write("zok_user.conf", R"({"cert_path": "/h"})");
    scene.dir.Write("zok_offload.conf", R"({"cert_path": "/t"})");
    LogCapture log;
    // Host mode reads only zok_user.conf.
    EXPECT_TRUE(ZokCommonConfigInit(CONFIG_READ_HOST));
    EXPECT_FALSE(log.Contains("read file is zok_offload.conf"));
    // The second start reads only the target file; zok_user.conf, already read, is skipped.
    EXPECT_TRUE(ZokCommonConfigInit(static_cast<ZokConfigReadMode>(CONFIG_READ_HOST | CONFIG_READ_DAEMON)));
    EXPECT_EQ(log.Count("read file is zok_user.conf"), 1u);
    EXPECT_EQ(log.Count("read file is zok_offload.conf"), 1u);
    EXPECT_EQ(ZokCommonGetStringValue(HOST_CONFIG_CERT_PATH), "/h");
    EXPECT_EQ(ZokCommonGetStringValue(TARGET_CONFIG_CERT_PATH), "/t");
}

TEST_F(ConfigTest, GetterReadsFileOutsideTheStartMode)
{
    Scene scene;
    scene.dir.Write("zok_offload.conf", R"({"listen_ip": "127.0.0.2"})");
    // A getter for a key whose file the start did not read reads that file itself.
    EXPECT_TRUE(ZokCommonConfigInit(CONFIG_READ_HOST));
    EXPECT_EQ(ZokCommonGetStringValue(TARGET_CONFIG_LISTEN_IP), "127.0.0.2");
}

TEST_F(ConfigTest, OnDemandFile)
{
    Scene scene;
    // Files below zok_userinfo/ are read by name on each call and returned whole, here a top-level
    // array, with no member checks.
    scene.dir.Write("zok_userinfo/alice", R"([{"executor_tag": [1, 2]}])");
    scene.dir.Write("zok_userinfo/bad", "{");
    // A decoy: if the target-file key were served like an on-demand one, this path would be found,
    // so the null result below shows the key is refused, not that the file is missing.
    scene.dir.Write("zok_offload.conf/alice", R"({"a": 1})");
    LogCapture log;
    EXPECT_EQ(ZokCommonGetFile(CONFIG_FILE_USER_INFO, "alice"), nlohmann::json::parse(R"([{"executor_tag":[1,2]}])"));
    // Not cached: a changed file is read afresh.
    scene.dir.Write("zok_userinfo/alice", R"({"executor_tag": [3]})");
    EXPECT_EQ(ZokCommonGetFile(CONFIG_FILE_USER_INFO, "alice"), nlohmann::json::parse(R"({"executor_tag":[3]})"));

    // A missing file gives null and is logged with its relative path.
    EXPECT_TRUE(ZokCommonGetFile(CONFIG_FILE_USER_INFO, "bob").is_null());
    EXPECT_TRUE(log.Contains("not find file:zok_userinfo/bob"));
    // Broken JSON gives null with an error line.
    EXPECT_TRUE(ZokCommonGetFile(CONFIG_FILE_USER_INFO, "bad").is_null());
    EXPECT_NE(log.Line("error occurred when parsing json file: zok_userinfo/bad, errMsg: ").find("[error]"),
              std::string::npos);
    // Only on-demand files.
    EXPECT_TRUE(ZokCommonGetFile(CONFIG_FILE_TARGET, "alice").is_null());
    EXPECT_FALSE(log.Contains("read file is"));
    // File key 7 is out of range: null and a warning.
    EXPECT_TRUE(ZokCommonGetFile(static_cast<ZokConfigFileKey>(7), "alice").is_null());
    EXPECT_NE(log.Line("config file key is invalid, key is 7").find("[warning]"), std::string::npos);
}

TEST_F(ConfigTest, ReloadMarksOnlyReloadableFiles)
{
    Scene scene;
    scene.dir.Write("zok_offload.conf", R"({"app_executor_num": 6, "cgroup_dir": "one"})");
    EXPECT_TRUE(ZokCommonConfigInit(CONFIG_READ_DAEMON));
    EXPECT_EQ(ZokCommonGetNumValue(TARGET_CONFIG_APP_EXECUTOR_NUM), 6);

    LogCapture log;
    // Only the target and executor files can be reloaded; the host file, the user-info files and
    // unknown keys give false, and the unknown key also logs a warning.
    EXPECT_FALSE(ZokCommonReloadFile(CONFIG_FILE_HOST));
    EXPECT_FALSE(ZokCommonReloadFile(CONFIG_FILE_USER_INFO));
    EXPECT_FALSE(ZokCommonReloadFile(static_cast<ZokConfigFileKey>(9)));
    EXPECT_TRUE(log.Contains("config file key is invalid, key is 9"));
    EXPECT_TRUE(ZokCommonReloadFile(CONFIG_FILE_EXECUTOR));

    // A member removed from the file keeps the value it had.
    scene.dir.Write("zok_offload.conf", R"({"app_executor_num": 9})");
    // Reload only marks zok_offload.conf as unread; the next getter reads it, which is why the
    // read line appears only after that getter.
    EXPECT_TRUE(ZokCommonReloadFile(CONFIG_FILE_TARGET));
    EXPECT_FALSE(log.Contains("read file is zok_offload.conf"));
    EXPECT_EQ(ZokCommonGetNumValue(TARGET_CONFIG_APP_EXECUTOR_NUM), 9);
    EXPECT_EQ(log.Count("read file is zok_offload.conf"), 1u);
    EXPECT_EQ(ZokCommonGetStringValue(TARGET_CONFIG_CGROUP_DIR), "one");
}

TEST_F(ConfigTest, BinaryPathDefaultIsFirstFolderWithExecutor)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, unsigned>> programs;  // path below the root, mode
        const char* expected;  // below the root; nullptr for "./"
    };
    // From working directory a/b, the places searched are ../../bin, the current folder, then
    // ../target. The first that holds an executable zok_executor wins: mode 0644 is passed over
    // and 0700 is accepted. The result is that folder's resolved path, or "./" when none
    // qualifies.
    const std::vector<Case> cases = {
        {"../../bin first", {{"bin/zok_executor", 0755}, {"a/b/zok_executor", 0755}}, "bin"},
        {"current folder", {{"a/b/zok_executor", 0755}, {"a/target/zok_executor", 0755}}, "a/b"},
        {"../target", {{"a/target/zok_executor", 0755}}, "a/target"},
        {"not executable", {{"bin/zok_executor", 0644}, {"a/target/zok_executor", 0700}}, "a/target"},
        {"none", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own root and no Scene, because the working directory must be a/b below
        // the root, not the root itself.
        TempDir root;
        root.MakeDir("a/b");
        root.MakeDir("a/target");
        root.MakeDir("bin");
        for (const auto& [path, mode] : c.programs) {
            root.Write(path, "#!/bin/sh\n", mode);
        }
        ScopedChdir cwd(root.File("a/b"));
        ScopedEnv env("ZOK_CONFIG_PATH", nullptr);
        // The reset comes after the move into a/b and the clearing of the variable, so the service
        // starts from there.
        ZokConfigResetForTest();
        // binary_path in the file does not override the folder the search finds.
        root.Write("a/b/zok_offload.conf", R"({"binary_path": "/elsewhere"})");
        EXPECT_TRUE(ZokCommonConfigInit(CONFIG_READ_DAEMON));
        std::string expected = c.expected != nullptr ? RealPath(root.File(c.expected)) : "./";
        EXPECT_EQ(ZokCommonGetStringValue(TARGET_CONFIG_BINARY_PATH), expected);
        // The reset runs while root still exists, before the loop body's objects are destroyed in
        // reverse order.
        ZokConfigResetForTest();
    }
}

TEST_F(ConfigTest, ConcurrentFirstCallsReadTheFileOnce)
{
    Scene scene;
    scene.dir.Write("zok_user.conf", R"({"communication_port": 2000})");
    LogCapture log;
    // Eight threads call the getter with no start call before them; each must see 2000 and the
    // file must be read once, so the first read happens once even when callers race.
    constexpr int kThreads = 8;
    std::vector<int> seen(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread writes only its own slot of seen, and the joins below order those writes
        // before the comparison.
        threads.emplace_back([&seen, i] { seen[i] = ZokCommonGetNumValue(HOST_CONFIG_COMMUNICATION_PORT); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(seen, std::vector<int>(kThreads, 2000));
    EXPECT_EQ(log.Count("read file is zok_user.conf"), 1u);
}
