#include "zok_app_info_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <utility>

#include "file_lock.h"
#include "zok_common_interface.h"
#include "zok_file_replace.h"

namespace Zok {

namespace {
constexpr const char* kLockFileName = "/.info.lock";
constexpr const char* kListFileName = "/zok_executor_list.info";
// Indentation of the written list.
constexpr int kJsonIndent = 4;
constexpr int kAccessFailed = -5;
constexpr int kEntryInvalid = -1;
constexpr int kNotJson = -2;
// A damaged list's bytes are kept beside it under its name, this and the time.
constexpr const char* kKeptSuffix = ".unreadable-";

enum class FieldKind { TEXT, INTEGER };

struct FieldRule {
    const char* name;
    FieldKind kind;
};

// Checked in this order; the first failing member is the one reported.
const FieldRule kFieldRules[] = {
    {"app_name", FieldKind::TEXT},     {"jar_name", FieldKind::TEXT},   {"jar_md", FieldKind::TEXT},
    {"service_tag", FieldKind::INTEGER}, {"cpu_num", FieldKind::INTEGER}, {"mem_num", FieldKind::INTEGER},
    {"jar_size", FieldKind::INTEGER},
};

// Why an entry fails the checks: the member missing or of another kind, or
// none (nullptr) when it passes.
struct EntryFault {
    const FieldRule* rule = nullptr;
    bool missing = false;
};

EntryFault FindFault(const nlohmann::json& entry)
{
    for (const auto& rule : kFieldRules) {
        if (!entry.is_object() || !entry.contains(rule.name)) {
            return EntryFault{&rule, true};
        }
        const auto& value = entry[rule.name];
        bool matches = rule.kind == FieldKind::TEXT ? value.is_string() : value.is_number_integer();
        if (!matches) {
            return EntryFault{&rule, false};
        }
    }
    return EntryFault{};
}

// The list file's write lock for a scope. A lock that fails is only
// logged: the manager's mutex still orders this process's threads.
class WriteLockScope {
public:
    explicit WriteLockScope(FileLock& fileLock) : lock(fileLock)
    {
        if (lock.LockWrite() != 0) {
            ZOK_LOG_WARN << "lock failed before write app info";
        }
    }
    ~WriteLockScope()
    {
        if (lock.UnLock() != 0) {
            ZOK_LOG_WARN << "unlock failed after write app info";
        }
    }
    WriteLockScope(const WriteLockScope&) = delete;
    WriteLockScope& operator=(const WriteLockScope&) = delete;

private:
    FileLock& lock;
};

// True for the name of a kept copy of a damaged list named listName.
bool IsKeptCopyName(const std::string& name, const std::string& listName)
{
    std::string prefix = listName + kKeptSuffix;
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Set when the parse error has been logged; cleared by a successful parse.
std::atomic<bool> g_parseErrorLogged{false};

ApplicationInfo FromJson(const nlohmann::json& entry)
{
    ApplicationInfo app;
    app.app_name = entry["app_name"].get<std::string>();
    app.jar_name = entry["jar_name"].get<std::string>();
    app.jar_md = entry["jar_md"].get<std::string>();
    app.service_tag = entry["service_tag"].get<int32_t>();
    app.cpu_num = entry["cpu_num"].get<int32_t>();
    app.mem_num = entry["mem_num"].get<int32_t>();
    app.jar_size = entry["jar_size"].get<int32_t>();
    return app;
}

nlohmann::json ToJson(const ApplicationInfo& app)
{
    return nlohmann::json{{"app_name", app.app_name}, {"jar_name", app.jar_name}, {"jar_md", app.jar_md},
                          {"service_tag", app.service_tag}, {"cpu_num", app.cpu_num}, {"mem_num", app.mem_num},
                          {"jar_size", app.jar_size}};
}

// Replaces path by a file holding text, or leaves it untouched: the text
// goes to a temporary file that is renamed over path once it is on disk.
bool ReplaceFile(const std::string& path, const std::string& text)
{
    if (!ReplaceFileContent(path, text.data(), text.size())) {
        int err = errno;
        ZOK_LOG_ERROR << "write app info failed, the list is kept as it was, error info:"
                      << Common::StringErrno(err);
        return false;
    }
    return true;
}
// The entries of a damaged list text that stand before the damage: the
// longest run of leading elements that read as an array of good entries.
std::vector<ApplicationInfo> LeadingEntries(const std::string& text)
{
    auto good = [](const nlohmann::json& entry) { return FindFault(entry).rule == nullptr; };
    size_t end = text.rfind('}');
    while (end != std::string::npos) {
        nlohmann::json parsed = nlohmann::json::parse(text.substr(0, end + 1) + "]", nullptr, false);
        if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), good)) {
            std::vector<ApplicationInfo> entries;
            for (const auto& entry : parsed) {
                entries.push_back(FromJson(entry));
            }
            return entries;
        }
        end = end > 0 ? text.rfind('}', end - 1) : std::string::npos;
    }
    return {};
}
}  // namespace

AppInfoManager& AppInfoManager::GetInstance()
{
    static AppInfoManager instance;
    return instance;
}

AppInfoManager::AppInfoManager() : fileLock(std::make_unique<FileLock>()) {}

AppInfoManager::~AppInfoManager() = default;

int AppInfoManager::Init()
{
    std::lock_guard<std::mutex> lock(managerMutex);
    if (!initDone) {
        initResult = InitOnce();
        initDone = true;
    }
    return initResult;
}

int AppInfoManager::InitOnce()
{
    std::string lockPath = Common::GetZokConfigPath() + kLockFileName;
    std::string resolved;
    Common::GetRealPath(lockPath, resolved, R_OK | W_OK);
    if (resolved.empty()) {
        ZOK_LOG_ERROR << "access .info.lock failed, path is " << lockPath;
        return kAccessFailed;
    }
    int ret = fileLock->Init(resolved);
    if (ret != 0) {
        ZOK_LOG_ERROR << "over lock";
        return ret;
    }
    std::string path = Common::GetZokConfigPath() + kListFileName;
    Common::GetRealPath(path, listPath, R_OK | W_OK);
    if (listPath.empty()) {
        ZOK_LOG_ERROR << "access zok_executor_list.info failed, path is " << path;
        return kAccessFailed;
    }
    return 0;
}

int AppInfoManager::ParseListFile(std::vector<ApplicationInfo>& list)
{
    nlohmann::json parsed;
    try {
        std::ifstream in(listPath);
        // Text after the first complete value is not examined.
        in >> parsed;
    } catch (const nlohmann::json::exception&) {
        if (!g_parseErrorLogged.exchange(true)) {
            ZOK_LOG_ERROR << "read app info error, check file is json format";
        }
        return kNotJson;
    }
    g_parseErrorLogged = false;
    std::vector<ApplicationInfo> entries;
    for (const auto& entry : parsed) {
        if (!CheckAppInfo(entry)) {
            return kEntryInvalid;
        }
        entries.push_back(FromJson(entry));
    }
    list = std::move(entries);
    return 0;
}

int AppInfoManager::ReadAppInfo()
{
    std::lock_guard<std::mutex> lock(managerMutex);
    if (fileLock->LockRead() != 0) {
        ZOK_LOG_WARN << "lock failed before read app info";
    }
    int ret = ParseListFile(appList);
    if (fileLock->UnLock() != 0 && ret != kNotJson) {
        ZOK_LOG_WARN << "unlock failed after read app info";
    }
    return ret;
}

bool AppInfoManager::CheckAppInfo(const nlohmann::json& entry)
{
    EntryFault fault = FindFault(entry);
    if (fault.rule == nullptr) {
        return true;
    }
    if (fault.missing) {
        ZOK_LOG_ERROR << "field " << fault.rule->name << "does not exist";
    } else {
        ZOK_LOG_ERROR << "The type of field " << fault.rule->name << " is not as expected";
    }
    return false;
}

bool AppInfoManager::IsAppInList(int tag)
{
    std::lock_guard<std::mutex> lock(managerMutex);
    for (const auto& app : appList) {
        if (app.service_tag == tag) {
            return true;
        }
    }
    return false;
}

ApplicationInfo AppInfoManager::GetAppInfoByTag(int tag)
{
    std::lock_guard<std::mutex> lock(managerMutex);
    for (const auto& app : appList) {
        if (app.service_tag == tag) {
            return app;
        }
    }
    return ApplicationInfo();
}

size_t AppInfoManager::GetAppListSize()
{
    std::lock_guard<std::mutex> lock(managerMutex);
    return appList.size();
}

std::vector<int> AppInfoManager::GetAllAppTag()
{
    (void)ReadAppInfo();
    std::lock_guard<std::mutex> lock(managerMutex);
    std::vector<int> tags;
    tags.reserve(appList.size());
    for (const auto& app : appList) {
        tags.push_back(app.service_tag);
    }
    return tags;
}

int AppInfoManager::RecoverAppInfo(std::string& keptAt)
{
    std::lock_guard<std::mutex> lock(managerMutex);
    WriteLockScope fileLocked(*fileLock);
    return RecoverLocked(keptAt);
}

void AppInfoManager::RemoveLeftTempFiles()
{
    std::lock_guard<std::mutex> lock(managerMutex);
    size_t slash = listPath.rfind('/');
    if (slash == std::string::npos) {
        return;
    }
    // Under the write lock: a replace of another process that runs now is
    // not cut short.
    WriteLockScope fileLocked(*fileLock);
    std::string listName = listPath.substr(slash + 1);
    Zok::RemoveLeftTempFiles(slash == 0 ? "/" : listPath.substr(0, slash), [&listName](const std::string& name) {
        return name == listName || IsKeptCopyName(name, listName);
    });
}

int AppInfoManager::RecoverLocked(std::string& keptAt)
{
    std::ifstream in(listPath, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (listPath.empty() || !in.is_open() || ParseListFile(appList) == 0) {
        return -1;
    }
    keptAt = listPath + kKeptSuffix + std::to_string(time(nullptr));
    if (!ReplaceFileContent(keptAt, text.data(), text.size())) {
        return -1;
    }
    std::vector<ApplicationInfo> held = std::move(appList);
    appList = LeadingEntries(text);
    if (!WriteBack()) {
        // Nothing claims the entries listed: the list, its copy and the
        // entries held stay as they were.
        appList = std::move(held);
        std::remove(keptAt.c_str());
        keptAt.clear();
        return -1;
    }
    return static_cast<int>(appList.size());
}

template <typename Change>
void AppInfoManager::ChangeAndWriteBack(Change change)
{
    std::lock_guard<std::mutex> lock(managerMutex);
    WriteLockScope fileLocked(*fileLock);
    // The file may have changed since this process last read it; a file
    // that cannot be read is replaced by the list held here.
    (void)ParseListFile(appList);
    change(appList);
    (void)WriteBack();
}

void AppInfoManager::AddAppInfo(const ApplicationInfo& app)
{
    ChangeAndWriteBack([&app](std::vector<ApplicationInfo>& list) { list.push_back(app); });
}

void AppInfoManager::ModifyAppJarInfo(const ApplicationInfo& app)
{
    ChangeAndWriteBack([&app](std::vector<ApplicationInfo>& list) {
        for (auto& entry : list) {
            if (entry.service_tag == app.service_tag) {
                entry.jar_name = app.jar_name;
                entry.jar_md = app.jar_md;
                entry.jar_size = app.jar_size;
            }
        }
    });
}

void AppInfoManager::DeleteAppInfo(const std::string& appName)
{
    ChangeAndWriteBack([&appName](std::vector<ApplicationInfo>& list) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&appName](const ApplicationInfo& entry) { return entry.app_name == appName; }),
                   list.end());
    });
}

void AppInfoManager::DeleteAppInfoByTag(int tag)
{
    ChangeAndWriteBack([tag](std::vector<ApplicationInfo>& list) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [tag](const ApplicationInfo& entry) { return entry.service_tag == tag; }),
                   list.end());
    });
}

bool AppInfoManager::WriteBack()
{
    if (listPath.empty()) {
        return false;
    }
    nlohmann::json array = nlohmann::json::array();
    for (const auto& app : appList) {
        array.push_back(ToJson(app));
    }
    // Names from outside may hold invalid UTF-8: replaced, never thrown.
    return ReplaceFile(listPath, Utils::JsonDump(array, kJsonIndent));
}

}  // namespace Zok
