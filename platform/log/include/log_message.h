// Stand-in for the platform logging library: per-log JSON configuration,
// level filtering, size-based rotation. Never throws into the caller.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace Logging {

enum LogLevel : int {
    LOG_ERROR = 0,
    LOG_WARNING = 1,
    LOG_INFO = 2,
    LOG_DEBUG = 3,
};

// True when a line of this level on this log would be written. Lets callers
// skip building lines that the configured level filters out.
bool IsEnabled(int logId, LogLevel level) noexcept;

// Writes everything buffered so far to disk (tests read the files).
void FlushAll() noexcept;

}  // namespace Logging

class LogHandlerRecorder {
public:
    static LogHandlerRecorder& GetRecorder();

    // Registers a log from a JSON configuration file and returns its id, or -1
    // when the file cannot be read or the log file cannot be opened.
    int CreateLogHandler(const std::string& configFile) noexcept;

private:
    LogHandlerRecorder() = default;
};

// One log line: built on the caller's stack, emitted when the object ends.
class LogMessage {
public:
    explicit LogMessage(int logId) noexcept;
    ~LogMessage();
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;

    // Never throws, so a line costs its caller no failure path: out of
    // memory, the line is lost, not the call. The texts of the first form
    // live as long as the program (the compiler's file and function names).
    std::ostream& PutLogInfo(Logging::LogLevel level, const char* source, const char* function, long line) noexcept;
    std::ostream& PutLogInfo(Logging::LogLevel level, const std::string& source, const std::string& function,
                             long line) noexcept;

private:
    int logId_;
    bool armed_ = false;
    Logging::LogLevel level_ = Logging::LOG_INFO;
    const char* function_ = "";
    std::string functionCopy_;
    long line_ = 0;
    std::ostringstream stream_;
};
