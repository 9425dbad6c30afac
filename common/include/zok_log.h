// The process's service and audit logs, and the macros every unit logs with.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "log_message.h"

namespace Zok {

enum LogType : int {
    // A library inside another program: configuration directory from ZOK_CONFIG_PATH.
    LOG_TYPE_LIBRARY = 0,
    // One of the system's own device processes: the working directory.
    LOG_TYPE_PROCESS = 1,
};

class ZokLog {
public:
    static ZokLog& GetInstance();

    // Registers both logs once per process; later calls return at once.
    void Init(LogType type);
    // The same, in dir: for a program whose logs belong beside the files it
    // works on.
    void InitInDirectory(const std::string& dir);
    int GetServiceLogID() const { return serviceLogId.load(std::memory_order_acquire); }
    int GetAuditLogID() const { return auditLogId.load(std::memory_order_acquire); }

    static std::string GenerateServiceLogCfg(const std::string& logPath, const std::string& logFile);

    static const std::string serviceConfigName;  // "LogServiceCfg.json"
    static const std::string auditConfigName;    // "LogAuditCfg.json"

private:
    constexpr ZokLog() = default;
    void InitLocked(const std::string& dir);
    void RegisterLog(const std::string& dir, const std::string& cfgName, const std::string& logFile,
                     std::atomic<int>& id, bool& created);

    std::mutex logMutex;
    std::atomic<int> serviceLogId{-1};
    std::atomic<int> auditLogId{-1};
    bool initDone = false;
    bool serviceLogCreated = false;
    bool auditLogCreated = false;
    // Files the process creates get no group write and no rights for others.
    static constexpr unsigned logUmask = 027;
};

}  // namespace Zok

// A line is only built when its level passes the log's filter. It carries
// the name of the function that writes it, or `function` where the compiler's
// name is not the one to show (inside a lambda it is "operator()").
#define ZOK_LOG_AS(id, level, function)                               \
    if (!::Logging::IsEnabled((id), (level))) {                       \
    } else                                                            \
        LogMessage(id).PutLogInfo((level), __FILE__, (function), __LINE__)
#define ZOK_LOG_TO(id, level) ZOK_LOG_AS(id, level, __func__)

#define ZOK_SERVICE_LOG_ID (::Zok::ZokLog::GetInstance().GetServiceLogID())
#define ZOK_AUDIT_LOG_ID (::Zok::ZokLog::GetInstance().GetAuditLogID())

#define ZOK_LOG_ERROR ZOK_LOG_TO(ZOK_SERVICE_LOG_ID, ::Logging::LOG_ERROR)
#define ZOK_LOG_WARN ZOK_LOG_TO(ZOK_SERVICE_LOG_ID, ::Logging::LOG_WARNING)
#define ZOK_LOG_INFO ZOK_LOG_TO(ZOK_SERVICE_LOG_ID, ::Logging::LOG_INFO)
#define ZOK_LOG_DEBUG ZOK_LOG_TO(ZOK_SERVICE_LOG_ID, ::Logging::LOG_DEBUG)
#define ZOK_AUDIT_LOG(level) ZOK_LOG_TO(ZOK_AUDIT_LOG_ID, (level))
