/*
 * Loads JSON configuration files into a table of typed, numbered entries and serves their values
 * through the ZokCommon getter functions. A single lazily built ConfigService first registers the
 * file records, then registers each key with its default, its JSON member name and the file that
 * owns it. A file is read either in bulk by Init for a read mode, or on the first getter that
 * touches one of its keys. A file is then not read again until ZokCommonReloadFile clears its
 * loaded flag or the test reset drops the service. The public functions lock one mutex in
 * ServiceHolder, build the service if needed, and copy results out under that lock.
 */
#include "zok_common_config_read.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>

#include "zok_log.h"
#include "zok_util.h"

namespace Zok {

namespace {

// Where "zok_user.conf" and "zok_offload.conf" are looked for, in order:
// the ZOK_CONFIG_PATH directory ("" when unusable), "./", and a folder
// literally named "~" below the working directory.
constexpr size_t kSearchDirCount = 3;
constexpr const char* kConfigPathEnv = "ZOK_CONFIG_PATH";
// Read mask of "zok_offload.conf": the other searched file besides host files.
constexpr uint32_t kTargetFileMask = CONFIG_READ_DAEMON | CONFIG_READ_EXECUTOR | CONFIG_READ_RELOADABLE;
// Key numbers the getters accept; the entry arrays in ConfigTable have kKeySlots = 37 slots, so
// 1..35 always index inside them.
constexpr int kFirstKey = 1;
constexpr int kLastKey = 35;
// File keys above this are refused by ConfigFileKeyIsValid; it is the last record added in
// InitConfigFiles.
constexpr uint32_t kLastFileKey = CONFIG_FILE_USER_INFO;

// Candidate folders of zok_executor, relative to the working directory.
constexpr const char* kBinaryDirs[] = {"../../bin/", "./", "../target/"};
// Appended to each entry of kBinaryDirs, which already ends in "/", giving for example "./" +
// "/zok_executor"; the doubled slash does not change how the path resolves.
constexpr const char* kExecutorProgram = "/zok_executor";
// Returned as is when no candidate folder holds an executable zok_executor, so unlike a found
// folder it keeps its trailing slash.
constexpr const char* kBinaryPathFallback = "./";
// Shared default of the two image-information keys.
constexpr const char* kImageInfoDefault = R"({"image_name":"","image_md":"","image_size":0})";
// Home folder of the default user entry.
constexpr const char* kDefaultUserDirectory = "./";

// Checks path and resolves it; no message.
void GetConfigRealPath(const std::string& path, std::string& resolved, int accessMode)
{
    // Cleared first so that every failure, of realpath or of access, leaves the caller an empty
    // string to test.
    resolved.clear();
    char buffer[PATH_MAX] = {0};
    // Both checks must pass: realpath yields the absolute, symlink-free form that is stored, while
    // access tests the path as given for the requested mode (R_OK, X_OK or F_OK).
    if (realpath(path.c_str(), buffer) != nullptr && access(path.c_str(), accessMode) == 0) {
        resolved = buffer;
    }
}

bool ConfigKeyIsValid(ZokConfigKey key)
{
    if (key < kFirstKey || key > kLastKey) {
        ZOK_LOG_WARN << "config key is invalid, key is " << static_cast<uint32_t>(key);
        return false;
    }
    return true;
}

bool ConfigFileKeyIsValid(ZokConfigFileKey fileKey)
{
    // Compared unsigned, so a key that converts to a negative number becomes huge and is refused
    // as well.
    if (static_cast<uint32_t>(fileKey) > kLastFileKey) {
        ZOK_LOG_WARN << "config file key is invalid, key is " << static_cast<uint32_t>(fileKey);
        return false;
    }
    return true;
}

// Parses a whole file; throws the JSON library's exceptions on bad input.
nlohmann::json ParseFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return nlohmann::json::parse(in);
}

class ConfigService {
public:
    ConfigService()
    {
        // Slot 0 is overwritten by ZokReadPathInit only when ZOK_CONFIG_PATH resolves to a
        // readable path.
        searchDirs_ = {"", "./", "~/"};
        ZokReadPathInit();
        // File records must exist before any entry is added, because AddEntry dereferences
        // table_.files[fileKey] to register the member name.
        InitConfigFiles();
        InitConfigForHost();
        InitConfigForTarget();
    }

    bool Init(uint32_t mode)
    {
        for (const ConfigFileSlot& info : table_.files) {
            // Skips empty slots, on-demand folders (only ZokCommonGetFile serves those) and files
            // whose read mask shares no bit with the requested mode; the first failing file stops
            // the loop, and later files stay unread until a getter reaches them.
            if (info == nullptr || (info->readMask & CONFIG_READ_ON_DEMAND) != 0 || (info->readMask & mode) == 0) {
                continue;
            }
            if (!ReadFile(*info)) {
                return false;
            }
        }
        return true;
    }

    template <typename T>
    const T* Value(const std::unique_ptr<ConfigEntry<T>>& entry)
    {
        if (entry == nullptr) {
            return nullptr;
        }
        // The read happens at most once per file; its result is ignored here, so after a failed or
        // missing read the getter returns whatever is stored, which is the default unless a member
        // was already applied.
        ReadFile(**entry->file);
        return &entry->value;
    }

    ConfigTable& Table() { return table_; }

    nlohmann::json GetFileFromDir(const ConfigFileInfo& info, const std::string& name) const
    {
        if ((info.readMask & CONFIG_READ_ON_DEMAND) == 0) {
            return nullptr;
        }
        // The record's file name serves as a folder here: for the user-info record and name "abc"
        // the candidate is "zok_userinfo/abc", resolved from the working directory rather than
        // from the search directories.
        std::string candidate = info.fileName + "/" + name;
        std::string path;
        GetConfigRealPath(candidate, path, R_OK);
        if (path.empty()) {
            ZOK_LOG_DEBUG << "not find file:" << candidate;
            return nullptr;
        }
        try {
            return ParseFile(path);
        } catch (const std::exception& e) {
            ZOK_LOG_ERROR << "error occurred when parsing json file: " << candidate << ", errMsg: " << e.what();
            return nullptr;
        }
    }

private:
    void ZokReadPathInit()
    {
        const char* env = std::getenv(kConfigPathEnv);
        if (env == nullptr) {
            return;
        }
        std::string value = env;
        ZOK_LOG_DEBUG << "get env ZOK_CONFIG_PATH:" << value;
        std::string resolved;
        GetConfigRealPath(value, resolved, R_OK);
        ZOK_LOG_DEBUG << "ZOK_CONFIG_PATH real path:" << resolved;
        if (resolved.empty()) {
            ZOK_LOG_WARN << "ZOK_CONFIG_PATH :" << value << " does not exist or can't read";
            return;
        }
        // The slash is appended because FindFile joins a directory and a file name by plain
        // concatenation.
        resolved += "/";
        ZOK_LOG_INFO << "use env ZOK_CONFIG_PATH:" << resolved << " to get config file";
        searchDirs_[0] = resolved;
    }

    void AddFile(ZokConfigFileKey fileKey, uint32_t readMask, const std::string& fileName)
    {
        auto info = std::make_unique<ConfigFileInfo>();
        info->fileKey = fileKey;
        info->readMask = readMask;
        info->fileName = fileName;
        // A record without a name starts as loaded, so ReadFile returns true for it at once and
        // its entries keep their defaults.
        info->loaded = fileName.empty();
        table_.files[fileKey] = std::move(info);
    }

    void InitConfigFiles()
    {
        AddFile(CONFIG_FILE_COMPUTED, 0, "");
        AddFile(CONFIG_FILE_HOST_RESERVED, CONFIG_READ_HOST, "");
        AddFile(CONFIG_FILE_HOST, CONFIG_READ_HOST, "zok_user.conf");
        AddFile(CONFIG_FILE_TARGET_RESERVED, CONFIG_READ_DAEMON | CONFIG_READ_EXECUTOR, "");
        AddFile(CONFIG_FILE_TARGET, kTargetFileMask, "zok_offload.conf");
        AddFile(CONFIG_FILE_EXECUTOR, CONFIG_READ_EXECUTOR | CONFIG_READ_RELOADABLE, "executor.conf");
        AddFile(CONFIG_FILE_USER_INFO, CONFIG_READ_DAEMON | CONFIG_READ_ON_DEMAND, "zok_userinfo");
    }

    // Stores a fresh entry in its slot and names its member in the file's map
    // (the first entry of a name in a file keeps it).
    template <typename T>
    void AddEntry(std::unique_ptr<ConfigEntry<T>>& slot, ConfigValueType type, ZokConfigKey key,
                  const std::string& name, ZokConfigFileKey fileKey, T defaultValue,
                  std::function<bool(const T&)> validator = nullptr)
    {
        auto entry = std::make_unique<ConfigEntry<T>>();
        entry->key = key;
        entry->name = name;
        entry->validator = std::move(validator);
        entry->defaultValue = defaultValue;
        entry->value = std::move(defaultValue);
        // Points at the table slot rather than at the record, so Value always reaches whatever
        // record the slot currently holds.
        entry->file = &table_.files[fileKey];
        // emplace leaves an existing name in place; names shared between files, such as
        // "cert_warning_time" in the host and target files, do not clash because each file has its
        // own map.
        table_.files[fileKey]->members.emplace(name, std::make_pair(static_cast<uint32_t>(type),
                                                                    static_cast<uint32_t>(key)));
        slot = std::move(entry);
    }

    void AddNum(ZokConfigKey key, const std::string& name, ZokConfigFileKey fileKey, int32_t defaultValue,
                std::function<bool(const int32_t&)> validator = nullptr)
    {
        AddEntry(table_.numEntries[key], CONFIG_VALUE_NUM, key, name, fileKey, defaultValue, std::move(validator));
    }

    void AddString(ZokConfigKey key, const std::string& name, ZokConfigFileKey fileKey,
                   const std::string& defaultValue)
    {
        AddEntry(table_.stringEntries[key], CONFIG_VALUE_STRING, key, name, fileKey, defaultValue);
    }

    void AddStruct(ZokConfigKey key, const std::string& name, ZokConfigFileKey fileKey,
                   const nlohmann::json& defaultValue)
    {
        AddEntry(table_.structEntries[key], CONFIG_VALUE_STRUCT, key, name, fileKey, defaultValue);
    }

    void InitConfigForHost()
    {
        AddString(HOST_CONFIG_OFFLOAD_IPLIST, "offload_iplist", CONFIG_FILE_HOST, "");
        AddNum(HOST_CONFIG_CHANNEL_TIME_OUT, "channel_timeout", CONFIG_FILE_HOST, 120);
        AddString(HOST_CONFIG_CERT_PATH, "cert_path", CONFIG_FILE_HOST, "./");
        AddString(HOST_CONFIG_CERT_BAK_PATH, "cert_bak_path", CONFIG_FILE_HOST, "./cert-bak");
        AddNum(HOST_CONFIG_TLS_SWITCH, "host_tls_switch", CONFIG_FILE_HOST, 1);
        AddNum(HOST_CONFIG_COMMUNICATION_PORT, "communication_port", CONFIG_FILE_HOST, 17531);
        AddNum(HOST_CONFIG_CERT_WARNING_TIME, "cert_warning_time", CONFIG_FILE_HOST, 30);
        AddNum(HOST_CONFIG_CERT_CHECK_PERIOD_TIME, "cert_check_period_time", CONFIG_FILE_HOST, 7);
        AddNum(HOST_CONFIG_CRL_WARNING_TIME, "crl_warning_time", CONFIG_FILE_HOST, 30);
        AddNum(HOST_CONFIG_CRL_CHECK_PERIOD_TIME, "crl_check_period_time", CONFIG_FILE_HOST, 3);
    }

    void InitConfigForTarget()
    {
        AddString(TARGET_CONFIG_LISTEN_IP, "listen_ip", CONFIG_FILE_TARGET, "127.0.0.1");
        AddNum(TARGET_CONFIG_CERT_WARNING_TIME, "cert_warning_time", CONFIG_FILE_TARGET, 30);
        AddNum(TARGET_CONFIG_CERT_CHECK_PERIOD_TIME, "cert_check_period_time", CONFIG_FILE_TARGET, 7);
        AddString(TARGET_CONFIG_CERT_PATH, "cert_path", CONFIG_FILE_TARGET, "./");
        AddString(TARGET_CONFIG_CERT_BAK_PATH, "cert_bak_path", CONFIG_FILE_TARGET, "./cert-bak");
        AddNum(TARGET_CONFIG_CRL_WARNING_TIME, "crl_warning_time", CONFIG_FILE_TARGET, 30);
        AddNum(TARGET_CONFIG_CRL_CHECK_PERIOD_TIME, "crl_check_period_time", CONFIG_FILE_TARGET, 7);
        // Registered under the computed file, whose name is empty and is therefore never read, so
        // this key always reports the path found at start-up.
        AddString(TARGET_CONFIG_BINARY_PATH, "binary_path", CONFIG_FILE_COMPUTED, BinaryPathDefault());
        AddNum(TARGET_CONFIG_IP_WHITE_LIST_SWITCH, "ip_white_list_switch", CONFIG_FILE_TARGET, 1);
        AddStruct(TARGET_CONFIG_USER_LIST, "user_list", CONFIG_FILE_TARGET, DefaultUserList());
        AddNum(TARGET_CONFIG_TLS_SWITCH, "target_tls_switch", CONFIG_FILE_TARGET, 1);
        AddNum(TARGET_CONFIG_COMMUNICATION_PORT, "communication_port", CONFIG_FILE_TARGET, 17531);
        AddNum(TARGET_CONFIG_APP_EXECUTOR_NUM, "app_executor_num", CONFIG_FILE_TARGET, 5);
        AddString(TARGET_CONFIG_CGROUP_DIR, "cgroup_dir", CONFIG_FILE_TARGET, "zok");
        AddNum(TARGET_CONFIG_THREAD_POOL_NUMS, "thread_pool_nums", CONFIG_FILE_TARGET, 0);
        InitConfigForExecutor();
    }

    void InitConfigForExecutor()
    {
        AddNum(TARGET_CONFIG_EXECUTOR_TAG, "executor_tag", CONFIG_FILE_EXECUTOR, 0);
        AddNum(TARGET_CONFIG_KEEPALIVE, "keepalive", CONFIG_FILE_EXECUTOR, 0);
        AddNum(TARGET_CONFIG_CHANNEL_TIME_OUT, "channel_timeout", CONFIG_FILE_EXECUTOR, 120);
        AddNum(TARGET_CONFIG_EXECUTOR_TYPE, "executor_type", CONFIG_FILE_EXECUTOR, 0,
               [](const int32_t& type) { return CheckExecutorType(type); });
        AddString(TARGET_CONFIG_MAIN_FUNC, "main_func", CONFIG_FILE_EXECUTOR, "");
        AddString(TARGET_CONFIG_JVM_CONFIG, "jvm_config", CONFIG_FILE_EXECUTOR, "");
        AddString(TARGET_CONFIG_JVM_CLASSPATH, "jvm_classpath", CONFIG_FILE_EXECUTOR, "");
        // Parsed once and passed to both entries; AddEntry takes its default by value, so each
        // entry holds its own copy.
        nlohmann::json imageInfo = nlohmann::json::parse(kImageInfoDefault);
        AddStruct(TARGET_CONFIG_C_IMAGE_INFO, "c_image_info", CONFIG_FILE_EXECUTOR, imageInfo);
        AddStruct(TARGET_CONFIG_JAVA_IMAGE_INFO, "java_image_info", CONFIG_FILE_EXECUTOR, imageInfo);
    }

    // The first candidate folder holding an executable zok_executor, as an
    // absolute path; "./" when there is none.
    static std::string BinaryPathDefault()
    {
        std::string value = kBinaryPathFallback;
        for (const char* dir : kBinaryDirs) {
            std::string program;
            // Example: when "../../bin//zok_executor" is not executable but "./zok_executor" is,
            // the loop moves on to "./", and the result is the absolute form of the working
            // directory without a trailing slash.
            GetConfigRealPath(std::string(dir) + kExecutorProgram, program, X_OK);
            if (program.empty()) {
                continue;
            }
            std::string resolved;
            GetConfigRealPath(dir, resolved, F_OK);
            if (!resolved.empty()) {
                value = resolved;
            }
            // Stops at the first folder with the program even when resolving the folder itself
            // fails, in which case the fallback stays.
            break;
        }
        ZOK_LOG_DEBUG << "BINARY_PATH_DEFAULT is " << value;
        return value;
    }

    static nlohmann::json DefaultUserList()
    {
        nlohmann::json user = nlohmann::json::object();
        user["user_id"] = static_cast<uint32_t>(getuid());
        user["user_name"] = Utils::GetLoginUser();
        user["user_directory"] = kDefaultUserDirectory;
        return nlohmann::json::array({user});
    }

    // The resolved path of the file, or "" when it is nowhere to be read.
    std::string FindFile(const ConfigFileInfo& info) const
    {
        std::string path;
        // The host file and the file whose mask is exactly kTargetFileMask are looked for in
        // searchDirs_ order; any other named file is resolved by its own name from the working
        // directory.
        bool searched = info.readMask == kTargetFileMask || (info.readMask & CONFIG_READ_HOST) != 0;
        if (!searched) {
            GetConfigRealPath(info.fileName, path, R_OK);
            return path;
        }
        // Example: with ZOK_CONFIG_PATH resolving to /etc/zok, zok_user.conf is tried as
        // "/etc/zok/zok_user.conf", then "./zok_user.conf", then "~/zok_user.conf", and the first
        // readable one wins.
        for (const std::string& dir : searchDirs_) {
            GetConfigRealPath(dir + info.fileName, path, R_OK);
            if (!path.empty()) {
                break;
            }
        }
        return path;
    }

    bool ReadFile(ConfigFileInfo& info)
    {
        if (info.loaded || info.fileName.empty()) {
            return true;
        }
        // Read at most once, whatever the outcome.
        info.loaded = true;
        ZOK_LOG_DEBUG << "read file is " << info.fileName;
        std::string path = FindFile(info);
        if (path.empty()) {
            ZOK_LOG_DEBUG << "not find file:" << info.fileName;
            // A missing file is not an error: every entry of the file keeps its default.
            return true;
        }
        nlohmann::json document;
        try {
            document = ParseFile(path);
        } catch (const std::exception& e) {
            ZOK_LOG_ERROR << "error when parsing json file: " << path << ", errMsg: " << e.what();
            // The record is already marked loaded, so a malformed file is not parsed again and its
            // entries keep their defaults until a reload.
            return false;
        }
        // unordered_map order is unspecified, so when one member fails, which other members were
        // already applied is unspecified too; those stay applied.
        for (const auto& member : info.members) {
            // A document that is not an object, for example a top-level array, is treated as
            // having none of the members and still counts as success.
            if (document.is_object() && document.contains(member.first)) {
                if (!SetConfigVal(document, member.first, member.second)) {
                    return false;
                }
            } else {
                ZOK_LOG_DEBUG << "not find " << member.first << " on " << path;
            }
        }
        return true;
    }

    bool SetConfigVal(const nlohmann::json& document, const std::string& member,
                      const std::pair<uint32_t, uint32_t>& typeAndKey)
    {
        const nlohmann::json& value = document.at(member);
        uint32_t valueType = typeAndKey.first;
        uint32_t key = typeAndKey.second;
        bool accepted = false;
        if (valueType == CONFIG_VALUE_NUM) {
            accepted = SetNumValue(key, value);
        } else if (valueType == CONFIG_VALUE_STRING && value.is_string()) {
            SetValue(table_.stringEntries[key], value.get<std::string>());
            accepted = true;
        } else if (valueType == CONFIG_VALUE_STRUCT && value.is_structured()) {
            SetValue(table_.structEntries[key], value);
            accepted = true;
        }
        // A value the entry's validator refuses still counts as accepted here; only a JSON type
        // that does not match the entry's kind fails the whole file.
        if (!accepted) {
            ZOK_LOG_WARN << member << " type error, json:" << static_cast<uint32_t>(value.type())
                         << ", config type:" << valueType;
            return false;
        }
        ZOK_LOG_DEBUG << "get " << member << " type is " << valueType << " strKey is " << member;
        return true;
    }

    // Integers only; one that does not fit 32 bits is refused like a wrong
    // type rather than silently wrapped into another value.
    bool SetNumValue(uint32_t key, const nlohmann::json& value)
    {
        // Example: 3000000000 is stored as unsigned and exceeds 2147483647, so it is refused; -5
        // falls to the signed branch and is kept; 7.0, true or "7" reach the final branch and are
        // refused.
        if (value.is_number_unsigned()) {
            uint64_t number = value.get<uint64_t>();
            if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
                return false;
            }
        } else if (value.is_number_integer()) {
            int64_t number = value.get<int64_t>();
            if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
                return false;
            }
        } else {
            return false;
        }
        // Reached only after a range check, so the conversion to int32_t cannot change the number.
        SetValue(table_.numEntries[key], value.get<int32_t>());
        return true;
    }

    // Stores a candidate unless the entry's validator refuses it.
    template <typename T>
    static void SetValue(const std::unique_ptr<ConfigEntry<T>>& entry, const T& candidate)
    {
        // An empty slot (a key with no entry of this kind) or a refused candidate leaves the
        // stored value untouched, with no message from this function.
        if (entry == nullptr || (entry->validator && !entry->validator(candidate))) {
            return;
        }
        entry->value = candidate;
    }

    std::array<std::string, kSearchDirCount> searchDirs_;
    ConfigTable table_;
};

// The service is built on the first call of any configuration function and
// lives until exit. One mutex covers building, file reading and value copies,
// so a read triggered by a getter never overlaps another call.
struct ServiceHolder {
    std::mutex mutex;
    std::unique_ptr<ConfigService> service;
};

ServiceHolder& Holder()
{
    // A function-local static, so its construction is thread-safe; the service inside it is built
    // later, under the mutex.
    static ServiceHolder holder;
    return holder;
}

// Caller holds the mutex.
ConfigService& Service(ServiceHolder& holder)
{
    if (holder.service == nullptr) {
        // Construction reads the environment and probes the file system for zok_executor, so the
        // first configuration call of any kind pays that cost once.
        holder.service = std::make_unique<ConfigService>();
    }
    return *holder.service;
}

// The pointer-to-member selects which of the three entry arrays a key is looked up in, so one body
// serves numbers, strings and JSON values.
template <typename T>
T GetValue(ZokConfigKey key, std::array<std::unique_ptr<ConfigEntry<T>>, ConfigTable::kKeySlots> ConfigTable::*slots,
           const T& failure)
{
    ServiceHolder& holder = Holder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    ConfigService& service = Service(holder);
    // The key is checked after the service is built, so even a refused key triggers construction.
    if (!ConfigKeyIsValid(key)) {
        return failure;
    }
    // A valid key that has no entry of the requested kind, for example a number asked for
    // TARGET_CONFIG_LISTEN_IP, finds an empty slot and yields the failure value.
    const T* value = service.Value((service.Table().*slots)[key]);
    return value != nullptr ? *value : failure;
}

}  // namespace

// Validator of the executor type; the error line is logged for each refused candidate, while the
// stored value stays unchanged.
bool CheckExecutorType(int type)
{
    // Compared unsigned so that a negative type is refused too.
    constexpr unsigned kLastExecutorType = 1;
    if (static_cast<unsigned>(type) > kLastExecutorType) {
        ZOK_LOG_ERROR << "CheckExecutorType error. input type is " << type;
        return false;
    }
    return true;
}

void ZokConfigResetForTest()
{
    ServiceHolder& holder = Holder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    holder.service.reset();
}

bool ZokCommonConfigInit(ZokConfigReadMode mode)
{
    ServiceHolder& holder = Holder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    // The mode is a bit mask compared against each record's readMask; files read here are not read
    // again by the getters.
    return Service(holder).Init(mode);
}

int ZokCommonGetNumValue(ZokConfigKey key)
{
    // INT_MIN marks failure, which keeps it distinct from any value SetNumValue accepts only while
    // no stored value can equal INT_MIN.
    return GetValue<int32_t>(key, &ConfigTable::numEntries, INT_MIN);
}

std::string ZokCommonGetStringValue(ZokConfigKey key)
{
    return GetValue<std::string>(key, &ConfigTable::stringEntries, "");
}

nlohmann::json ZokCommonGetStructValue(ZokConfigKey key)
{
    // A null JSON value marks failure, which a caller can tell apart from the default arrays and
    // objects.
    return GetValue<nlohmann::json>(key, &ConfigTable::structEntries, nullptr);
}

nlohmann::json ZokCommonGetFile(ZokConfigFileKey fileKey, std::string name)
{
    ServiceHolder& holder = Holder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    ConfigService& service = Service(holder);
    if (!ConfigFileKeyIsValid(fileKey)) {
        return nullptr;
    }
    const ConfigFileSlot& info = service.Table().files[fileKey];
    // Only records flagged CONFIG_READ_ON_DEMAND return data; every other valid file key yields
    // null from GetFileFromDir.
    return info != nullptr ? service.GetFileFromDir(*info, name) : nullptr;
}

bool ZokCommonReloadFile(ZokConfigFileKey fileKey)
{
    ServiceHolder& holder = Holder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    ConfigService& service = Service(holder);
    if (!ConfigFileKeyIsValid(fileKey)) {
        return false;
    }
    ConfigFileInfo& info = *service.Table().files[fileKey];
    // Only files registered with CONFIG_READ_RELOADABLE can be reloaded; the others keep their
    // first read.
    if ((info.readMask & CONFIG_READ_RELOADABLE) == 0) {
        return false;
    }
    // Nothing is read here: the next getter or Init re-reads the file, and members missing from
    // the new file keep their previous values rather than returning to defaults.
    info.loaded = false;
    return true;
}

}  // namespace Zok
