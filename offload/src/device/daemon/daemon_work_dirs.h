// Where an application lives on the device, relative to the daemon's working
// directory: its work directory (the working directory of its executors), its
// cgroup directories, the directory of the executors' logs, and the removal
// of a work directory with everything in it.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace Zok::Offload::Device::Api::V1 {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
// An open directory listing.
using DirHolder = std::unique_ptr<DIR, DirCloser>;

// Mode of every directory the daemon creates for an application.
constexpr mode_t kAppDirMode = 0700;
// The cgroup controllers an application gets a directory in.
constexpr const char* kCgroupCpu = "cpu";
constexpr const char* kCgroupMemory = "memory";

// path := realpath of "./../zok_user" + "/" + appName. False, after an
// error line, for a name CheckAppName refuses (the empty name among them),
// and, after "get zok_user dir failed", when that root is missing or does
// not allow reading, writing and searching.
bool GetZokAppWorkPath(const std::string& appName, std::string& path);

// "/sys/fs/cgroup/" + controller + "/" + cgroupDir + "/zok/zok_user/" + appName.
std::string GetCgroupPath(const std::string& controller, const std::string& cgroupDir, const std::string& appName);

// True when the controller's cgroup v1 hierarchy ("/sys/fs/cgroup/" +
// controller) is a directory this process may write to.
bool CgroupHierarchyWritable(const std::string& controller);

// realpath of the configuration directory + "/../logs/zok_user/"; "" when it
// does not exist or is not writable.
std::string GetExecutorLogPath();

// Writes the service and audit log configuration of the application's
// executors into workDir (with onlyMissing, only a file that is not there);
// nothing when there is no executor log directory.
void WriteExecutorLogConfig(const std::string& workDir, const std::string& appName, bool onlyMissing = false);

// Removes the temporary files that writes of the log configuration left in
// the applications' work directories when the daemon was killed during them.
void RemoveLeftTempLogConfigs();

// Removes dir and everything below it without following links. False when
// something could not be removed (a link or socket inside is left in place,
// and so is dir).
bool RemoteAppWorkDir(const std::string& dir);

// Removes one file of the daemon (a control file, a pid file, a log): an
// existing file that cannot be removed is logged as an error.
void RemoveFile(const std::string& path);

}  // namespace Zok::Offload::Device::Api::V1
