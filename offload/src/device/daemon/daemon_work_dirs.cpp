/*
 * Builds an application's paths from fixed roots: its work directory under the resolved zok_user
 * root, its cgroup directories, and the executors' log directory, and writes the executors' log
 * configuration into a work directory. RemoteAppWorkDir and RemoveEntry recurse into each other to
 * delete a tree: each entry is examined with lstat, so links are never followed; directories are
 * descended into, regular files removed, and any other type is logged and left.
 * RemoveLeftTempLogConfigs walks only the entries of the zok_user root that pass CheckAppName and
 * are real directories. Failures are reported in the log, and only some functions return them.
 */
#include "daemon_work_dirs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "zok_common_interface.h"

namespace Zok::Offload::Device::Api::V1 {

namespace {
constexpr const char* kWorkRoot = "./../zok_user";
constexpr const char* kCgroupRoot = "/sys/fs/cgroup/";
constexpr const char* kCgroupAppDir = "/zok/zok_user/";
constexpr const char* kExecutorLogDir = "/../logs/zok_user/";
constexpr const char* kServiceLogSuffix = "_service.log";
constexpr const char* kAuditLogFile = "audit.log";

void WriteLogConfig(const std::string& path, const std::string& logPath, const std::string& logFile, bool onlyMissing)
{
    // With onlyMissing, an existing file is kept as it is; the result of ReplaceFileContent is
    // ignored.
    if (onlyMissing && access(path.c_str(), F_OK) == 0) {
        return;
    }
    std::string text = ZokLog::GenerateServiceLogCfg(logPath, logFile);
    (void)ReplaceFileContent(path, text.data(), text.size());
}

// One entry of RemoteAppWorkDir's walk; false ends the walk.
bool RemoveEntry(const std::string& path)
{
    struct stat info {};
    // An entry that vanished between readdir and lstat counts as removed.
    if (lstat(path.c_str(), &info) != 0) {
        return true;
    }
    if (S_ISDIR(info.st_mode)) {
        // A subdirectory that cannot be removed ends the walk of every directory above it.
        return RemoteAppWorkDir(path);
    }
    if (S_ISREG(info.st_mode)) {
        // A file that cannot be removed is logged and the walk goes on, so the rmdir of its
        // directory then fails.
        if (remove(path.c_str()) != 0) {
            int err = errno;
            ZOK_LOG_ERROR << "remove file failed, file=" << path << ", err=" << Common::StringErrno(err);
        }
        return true;
    }
    ZOK_LOG_ERROR << "unknown file type, file name is " << path;
    return true;
}
}  // namespace

bool GetZokAppWorkPath(const std::string& appName, std::string& path)
{
    path.clear();
    // An empty name would name the root itself, and one with a '/' or ".."
    // a directory of another application or outside the tree.
    if (!Common::CheckAppName(appName)) {
        ZOK_LOG_ERROR << "no work dir for an illegal app name";
        return false;
    }
    // Resolved against the daemon's working directory; the path comes back empty when the root is
    // missing or lacks any of the three permissions.
    Common::GetRealPath(kWorkRoot, path, R_OK | W_OK | X_OK);
    if (path.empty()) {
        ZOK_LOG_ERROR << "get zok_user dir failed";
        return false;
    }
    path += "/" + appName;
    return true;
}

std::string GetCgroupPath(const std::string& controller, const std::string& cgroupDir, const std::string& appName)
{
    // Example: ("cpu", "x", "app") gives "/sys/fs/cgroup/cpu/x/zok/zok_user/app".
    return kCgroupRoot + controller + "/" + cgroupDir + kCgroupAppDir + appName;
}

bool CgroupHierarchyWritable(const std::string& controller)
{
    std::string root = kCgroupRoot + controller;
    struct stat info {};
    return stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && access(root.c_str(), W_OK) == 0;
}

std::string GetExecutorLogPath()
{
    std::string path;
    Common::GetRealPath(Common::GetZokConfigPath() + kExecutorLogDir, path, W_OK);
    return path;
}

void WriteExecutorLogConfig(const std::string& workDir, const std::string& appName, bool onlyMissing)
{
    std::string logPath = GetExecutorLogPath();
    if (logPath.empty()) {
        return;
    }
    // Example: for appName "app" the service log file is "app_service.log", while every
    // application shares the audit log file name.
    WriteLogConfig(workDir + "/" + ZokLog::serviceConfigName, logPath, appName + kServiceLogSuffix, onlyMissing);
    WriteLogConfig(workDir + "/" + ZokLog::auditConfigName, logPath, kAuditLogFile, onlyMissing);
}

void RemoveLeftTempLogConfigs()
{
    std::string root;
    Common::GetRealPath(kWorkRoot, root, R_OK | W_OK | X_OK);
    // An unresolved or unopenable root leaves the listing null, so the loop below ends at once.
    DirHolder listing(root.empty() ? nullptr : opendir(root.c_str()));
    while (dirent* entry = listing != nullptr ? readdir(listing.get()) : nullptr) {
        std::string workDir = root + "/" + entry->d_name;
        struct stat info {};
        // Only the work directories registrations make, never through a link.
        if (!Common::CheckAppName(entry->d_name) || lstat(workDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            continue;
        }
        // The filter names only the two log configuration files, so other temporary files of the
        // work directory are left to RemoveLeftTempFiles' own rules.
        RemoveLeftTempFiles(workDir, [](const std::string& name) {
            return name == ZokLog::serviceConfigName || name == ZokLog::auditConfigName;
        });
    }
}

bool RemoteAppWorkDir(const std::string& dir)
{
    DirHolder listing(opendir(dir.c_str()));
    if (listing == nullptr) {
        int err = errno;
        ZOK_LOG_ERROR << "open dir failed, err=" << Common::StringErrno(err);
        return false;
    }
    while (dirent* entry = readdir(listing.get())) {
        std::string name = entry->d_name;
        // Skipped so the walk does not recurse into the directory itself or its parent.
        if (name == "." || name == "..") {
            continue;
        }
        if (!RemoveEntry(dir + "/" + name)) {
            return false;
        }
    }
    // The listing is closed before the directory is removed.
    listing.reset();
    if (rmdir(dir.c_str()) != 0) {
        int err = errno;
        ZOK_LOG_ERROR << "remove dir failed, dir=" << dir << ", err=" << Common::StringErrno(err);
        return false;
    }
    return true;
}

void RemoveFile(const std::string& path)
{
    // A file that does not exist is not an error.
    if (access(path.c_str(), F_OK) == 0 && remove(path.c_str()) != 0) {
        int err = errno;
        ZOK_LOG_ERROR << "remove " << path << " error! errno is " << err;
        return;
    }
    ZOK_LOG_DEBUG << "remove " << path << " success!";
}

}  // namespace Zok::Offload::Device::Api::V1
