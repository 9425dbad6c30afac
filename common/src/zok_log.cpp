/*
 * Sets up the service and audit log handlers, each from a JSON config file in one folder. Init
 * picks the folder, and InitInDirectory runs the setup once under logMutex. InitLocked registers
 * any config file already in the folder, then RegisterLog writes a default config for whichever is
 * still missing. The created flags keep each handler from being registered twice.
 */
#include "zok_log.h"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace Zok {

const std::string ZokLog::serviceConfigName = "LogServiceCfg.json";
const std::string ZokLog::auditConfigName = "LogAuditCfg.json";

namespace {
constexpr const char* kServiceLogFile = "service.log";
constexpr const char* kAuditLogFile = "audit.log";

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
}  // namespace

ZokLog& ZokLog::GetInstance()
{
    // Constant-initialised: the ids read -1 before any static constructor runs.
    static ZokLog instance;
    return instance;
}

std::string ZokLog::GenerateServiceLogCfg(const std::string& logPath, const std::string& logFile)
{
    // Serves both logs; only logFile differs, e.g. audit.log for the audit config.
    return "{\n"
           "   \"logPath\" : \"" + logPath + "\",\n"
           "   \"logFile\" : \"" + logFile + "\",\n"
           "   \"logLevel\" : \"INFO\",\n"
           "   \"logSize\" : 10485760,\n"
           "   \"backupCount\" : 10,\n"
           "   \"autoReload\" : false,\n"
           "   \"logHeaderFormat\" : \"%time%user%level%pid%tname%function%line\"\n"
           "}";
}

void ZokLog::RegisterLog(const std::string& dir, const std::string& cfgName, const std::string& logFile,
                         std::atomic<int>& id, bool& created)
{
    if (created) {
        return;
    }
    std::string path = dir + "/" + cfgName;
    {
        // The stream closes at the end of this block, before the handler reads the file.
        std::ofstream out(path, std::ios::trunc);
        out << GenerateServiceLogCfg(dir, logFile);
    }
    id.store(LogHandlerRecorder::GetRecorder().CreateLogHandler(path), std::memory_order_release);
    created = true;
}

void ZokLog::Init(LogType type)
{
    std::string dir = "./";
    // Only a library takes its folder from ZOK_CONFIG_PATH. Other types, and a library with the
    // variable unset, use the current folder.
    if (type == LOG_TYPE_LIBRARY) {
        const char* env = std::getenv("ZOK_CONFIG_PATH");
        if (env != nullptr) {
            dir = env;
        }
    }
    InitInDirectory(dir);
}

void ZokLog::InitInDirectory(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(logMutex);
    if (initDone) {
        return;
    }
    // Set before any config is written, so the generated files get this umask; it stays in force
    // for the rest of the process.
    umask(logUmask);
    InitLocked(dir);
}

void ZokLog::InitLocked(const std::string& logDir)
{
    std::string dir = logDir;
    char resolved[PATH_MAX] = {0};
    if (realpath(dir.c_str(), resolved) == nullptr) {
        // initDone stays false on either early return, so a later call tries again.
        return;
    }
    dir = resolved;
    std::unique_ptr<DIR, DirCloser> listing(opendir(dir.c_str()));
    if (listing == nullptr) {
        return;
    }
    LogHandlerRecorder& recorder = LogHandlerRecorder::GetRecorder();
    while (struct dirent* entry = readdir(listing.get())) {
        std::string name = entry->d_name;
        if (name == serviceConfigName && !serviceLogCreated) {
            serviceLogId.store(recorder.CreateLogHandler(dir + "/" + name), std::memory_order_release);
            serviceLogCreated = true;
        } else if (name == auditConfigName && !auditLogCreated) {
            auditLogId.store(recorder.CreateLogHandler(dir + "/" + name), std::memory_order_release);
            auditLogCreated = true;
        }
    }
    RegisterLog(dir, serviceConfigName, kServiceLogFile, serviceLogId, serviceLogCreated);
    RegisterLog(dir, auditConfigName, kAuditLogFile, auditLogId, auditLogCreated);
    initDone = true;
}

}  // namespace Zok
