// The device's application list: "zok_executor_list.info" in the
// configuration directory, one entry per registered executor tag, shared by
// the daemon and its executors through record locks on ".info.lock".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Zok {

struct ApplicationInfo {
    // The executor tag this entry registers; the key of lookups.
    int32_t service_tag = -1;
    // Kept and written back; -1 for a new entry.
    int32_t cpu_num = -1;
    int32_t mem_num = -1;
    // Size of the jar last accepted for this tag; 0 before.
    int32_t jar_size = 0;
    std::string app_name;
    std::string jar_name;
    // SHA-256 of that jar, 64 lower-case hexadecimal characters.
    std::string jar_md;
};

class FileLock;

class AppInfoManager {
public:
    static AppInfoManager& GetInstance();

    // Resolves both files once per process: 0; -5 when either is not readable
    // and writable; -4 when the lock file cannot be opened. Later calls
    // return the first result.
    int Init();
    // Replaces the list from the file under the read lock: 0; -1 an entry is
    // malformed; -2 the file is not JSON. The list is unchanged on failure.
    int ReadAppInfo();
    bool IsAppInList(int tag);
    // First entry with this tag, else a default entry.
    ApplicationInfo GetAppInfoByTag(int tag);
    size_t GetAppListSize();
    // ReadAppInfo, then the tag of every entry in list order.
    std::vector<int> GetAllAppTag();
    // Each change re-reads the file, applies itself and writes the file back,
    // all under the write lock, so another process's change is not lost.
    void AddAppInfo(const ApplicationInfo& app);
    // Sets jar_name, jar_md and jar_size of every entry with app's tag.
    void ModifyAppJarInfo(const ApplicationInfo& app);
    // Removes every entry named appName.
    void DeleteAppInfo(const std::string& appName);
    // Removes every entry with this tag.
    void DeleteAppInfoByTag(int tag);
    // For a list file that does not read: keeps its bytes in a file beside
    // it (its path in keptAt), then writes the list back with the entries
    // that stand whole before the damage. Their number, or -1 when the file
    // reads, or its bytes could not be kept, or the list could not be written
    // back (nothing is changed then).
    int RecoverAppInfo(std::string& keptAt);
    // Removes, under the write lock, the temporary files that replaces of
    // the list or of a kept copy left when their process was killed.
    void RemoveLeftTempFiles();
    const std::string& GetListPath() const { return listPath; }

private:
    AppInfoManager();
    ~AppInfoManager();
    AppInfoManager(const AppInfoManager&) = delete;
    AppInfoManager& operator=(const AppInfoManager&) = delete;

    int InitOnce();
    // Parses the file into list; the caller holds a file lock.
    int ParseListFile(std::vector<ApplicationInfo>& list);
    // RecoverAppInfo under the write lock.
    int RecoverLocked(std::string& keptAt);
    bool CheckAppInfo(const nlohmann::json& entry);
    template <typename Change>
    void ChangeAndWriteBack(Change change);
    // Writes the list held here over the file: false, logged, when it failed.
    bool WriteBack();

    // Threads of one process; the record locks only order processes.
    std::mutex managerMutex;
    std::unique_ptr<FileLock> fileLock;
    std::vector<ApplicationInfo> appList;
    std::string listPath;
    bool initDone = false;
    int initResult = 0;
};

}  // namespace Zok
