#include "log_message.h"

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

namespace {

// Defaults used when a configuration member is absent.
constexpr size_t kDefaultLogSize = 10485760;
constexpr size_t kDefaultBackupCount = 10;
constexpr const char* kDefaultHeader = "%time%user%level%pid%tname%function%line";

// The file of one log behind a write lock a fork can hold: a child must
// inherit neither the lock held by a thread it does not have nor lines still
// buffered, which it would write again.
class LockedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    LockedFileSink(const std::string& path, size_t size, size_t backups) : file_(path, size, backups) {}

    // Before a fork: no line half written, none buffered.
    void HoldFlushed() noexcept
    {
        mutex_.lock();
        try {
            file_.flush();
        } catch (...) {
        }
    }
    void Release() noexcept { mutex_.unlock(); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override { file_.log(msg); }
    void flush_() override { file_.flush(); }
    void set_pattern_(const std::string& pattern) override { file_.set_pattern(pattern); }
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override
    {
        file_.set_formatter(std::move(formatter));
    }

private:
    spdlog::sinks::rotating_file_sink_st file_;
};

struct LogHandler {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<LockedFileSink> sink;
    Logging::LogLevel level;
};

Logging::LogLevel ParseLevel(const std::string& text)
{
    if (text == "ERROR") return Logging::LOG_ERROR;
    if (text == "WARNING" || text == "WARN") return Logging::LOG_WARNING;
    if (text == "DEBUG") return Logging::LOG_DEBUG;
    return Logging::LOG_INFO;
}

// ZOK_LOG_LEVEL=DEBUG (or another level name) overrides every configured level.
bool LevelOverride(Logging::LogLevel& level)
{
    const char* env = std::getenv("ZOK_LOG_LEVEL");
    if (env == nullptr || *env == '\0') {
        return false;
    }
    level = ParseLevel(env);
    return true;
}

spdlog::level::level_enum ToSpd(Logging::LogLevel level)
{
    switch (level) {
        case Logging::LOG_ERROR: return spdlog::level::err;
        case Logging::LOG_WARNING: return spdlog::level::warn;
        case Logging::LOG_DEBUG: return spdlog::level::debug;
        default: return spdlog::level::info;
    }
}

std::string LoginName()
{
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(4096);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr) {
        return result->pw_name;
    }
    return std::to_string(geteuid());
}

// %tname: the name the thread gave itself with pthread_setname_np.
class ThreadNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        char name[32] = {0};
        if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) {
            name[0] = '\0';
        }
        dest.append(name, name + strnlen(name, sizeof(name)));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override
    {
        return std::make_unique<ThreadNameFlag>();
    }
};

// Maps the configured header ("%time%user%level%pid%tname%function%line") onto
// an spdlog pattern, each field in brackets, followed by the message text.
std::string HeaderToPattern(const std::string& header, const std::string& user)
{
    static const std::pair<const char*, const char*> fields[] = {
        {"%time", "[%Y-%m-%d %H:%M:%S.%f]"}, {"%user", nullptr}, {"%level", "[%l]"},
        {"%pid", "[%P]"}, {"%tname", "[%N]"}, {"%function", "[%!]"}, {"%line", "[%#]"},
    };
    std::string pattern;
    size_t pos = 0;
    while (pos < header.size()) {
        bool matched = false;
        for (const auto& field : fields) {
            std::string name = field.first;
            if (header.compare(pos, name.size(), name) == 0) {
                pattern += field.second != nullptr ? field.second : "[" + user + "]";
                pos += name.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            pattern += header[pos] == '%' ? std::string("%%") : std::string(1, header[pos]);
            ++pos;
        }
    }
    return pattern + " %v";
}

class Registry {
public:
    static Registry& Get()
    {
        static Registry* registry = [] {
            auto* made = new Registry();  // outlives static destructors of callers
            pthread_atfork([] { Get().Hold(); }, [] { Get().Release(); }, [] { Get().ReleaseInChild(); });
            return made;
        }();
        return *registry;
    }

    int Add(LogHandler handler)
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        handlers_.push_back(std::move(handler));
        return static_cast<int>(handlers_.size() - 1);
    }

    std::shared_ptr<spdlog::logger> Find(int id, Logging::LogLevel level)
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        if (id < 0 || static_cast<size_t>(id) >= handlers_.size()) {
            return nullptr;
        }
        const LogHandler& handler = handlers_[id];
        return level <= handler.level ? handler.logger : nullptr;
    }

    void FlushAll()
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        for (auto& handler : handlers_) {
            handler.logger->flush();
        }
    }

private:
    // Across a fork every log is held, flushed, and the list is not changed.
    void Hold()
    {
        mutex_.lock();
        for (auto& handler : handlers_) {
            handler.sink->HoldFlushed();
        }
    }
    void ReleaseLogs()
    {
        for (auto& handler : handlers_) {
            handler.sink->Release();
        }
    }
    void Release()
    {
        ReleaseLogs();
        mutex_.unlock();
    }
    void ReleaseInChild()
    {
        ReleaseLogs();
        // The list's lock knows its holder by thread id, which the child's
        // one thread does not share: it starts afresh, unheld.
        new (&mutex_) std::shared_mutex();
    }

    std::shared_mutex mutex_;
    std::vector<LogHandler> handlers_;
};

// Lines reach their files about a second after they are written, without a
// flush per line: the first line after a flush wakes one thread, which
// flushes every log a second later. A process, a forked child included, starts
// its thread at its first line; the thread is stopped and joined at exit.
class Flusher {
public:
    static Flusher& Get()
    {
        static Flusher* flusher = new Flusher();  // outlives static destructors that log
        return *flusher;
    }

    void LineWritten()
    {
        if (dirty.load(std::memory_order_relaxed) || dirty.exchange(true)) {
            return;
        }
        std::lock_guard<std::mutex> guard(mutex);
        if (owner != getpid()) {
            StartLocked();
        }
        wake.notify_one();
    }

private:
    static constexpr std::chrono::seconds kFlushDelay{1};

    Flusher()
    {
        // A fork waits for a start under way (see StartLocked); the logs
        // themselves are held by the registry's handlers.
        pthread_atfork([] { Get().mutex.lock(); }, [] { Get().mutex.unlock(); }, [] { Get().ReleaseInChild(); });
        atexit([] { Get().Stop(); });
    }

    // A plain POSIX thread: in a forked child the parent's thread handle
    // names memory the child may already have given to a thread of its own,
    // so the child never touches it.
    void StartLocked()
    {
        if (stop) {
            return;  // the process is ending
        }
        // Signals go to the process's own threads, never to this one.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        running = false;
        bool started = pthread_create(&worker, nullptr, &Flusher::Main, this) == 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (started) {
            pthread_setname_np(worker, "log_flush");
            owner = getpid();
            // A new thread allocates while it starts; a fork meanwhile would
            // copy the allocator's locks held. mutex stays held until it runs,
            // and a fork takes mutex first.
            std::unique_lock<std::mutex> startGuard(startMutex);
            startedCv.wait(startGuard, [this] { return running; });
        }
    }

    static void* Main(void* self)
    {
        auto* flusher = static_cast<Flusher*>(self);
        {
            std::lock_guard<std::mutex> startGuard(flusher->startMutex);
            flusher->running = true;
        }
        flusher->startedCv.notify_one();
        flusher->Run();
        return nullptr;
    }

    void Run()
    {
        std::unique_lock<std::mutex> guard(mutex);
        while (!stop) {
            wake.wait(guard, [this] { return stop || dirty.load(); });
            wake.wait_for(guard, kFlushDelay, [this] { return stop; });
            dirty.store(false);
            guard.unlock();
            Registry::Get().FlushAll();
            guard.lock();
        }
    }

    void Stop()
    {
        bool ours = false;
        {
            std::lock_guard<std::mutex> guard(mutex);
            stop = true;
            ours = owner == getpid();
        }
        wake.notify_one();
        if (ours) {
            pthread_join(worker, nullptr);
        }
    }

    void ReleaseInChild()
    {
        // The copy would count the parent's waiting thread as a waiter for
        // good: the child's condition variable starts afresh, and its own
        // thread with its first line. The parent's lines were flushed before
        // the fork: none is pending here.
        new (&wake) std::condition_variable();
        new (&startedCv) std::condition_variable();
        dirty.store(false);
        mutex.unlock();
    }

    std::mutex mutex;  // guards stop, owner and worker
    std::condition_variable wake;
    std::atomic<bool> dirty{false};
    bool stop = false;
    // The process whose thread worker is; 0 before the first start.
    pid_t owner = 0;
    pthread_t worker{};
    // The new thread tells its starter it runs.
    std::mutex startMutex;
    std::condition_variable startedCv;
    bool running = false;
};

}  // namespace

namespace Logging {

bool IsEnabled(int logId, LogLevel level) noexcept
{
    try {
        return Registry::Get().Find(logId, level) != nullptr;
    } catch (...) {
        return false;
    }
}

void FlushAll() noexcept
{
    try {
        Registry::Get().FlushAll();
    } catch (...) {
    }
}

}  // namespace Logging

LogHandlerRecorder& LogHandlerRecorder::GetRecorder()
{
    static LogHandlerRecorder recorder;
    return recorder;
}

int LogHandlerRecorder::CreateLogHandler(const std::string& configFile) noexcept
{
    try {
        std::ifstream in(configFile);
        if (!in) {
            return -1;
        }
        nlohmann::json cfg = nlohmann::json::parse(in, nullptr, false);
        if (!cfg.is_object()) {
            return -1;
        }
        std::string dir = cfg.value("logPath", std::string("."));
        std::string file = cfg.value("logFile", std::string("service.log"));
        size_t size = cfg.value("logSize", kDefaultLogSize);
        size_t backups = cfg.value("backupCount", kDefaultBackupCount);
        std::string header = cfg.value("logHeaderFormat", std::string(kDefaultHeader));
        Logging::LogLevel level = ParseLevel(cfg.value("logLevel", std::string("INFO")));
        LevelOverride(level);

        auto sink = std::make_shared<LockedFileSink>(dir + "/" + file, size, backups);
        auto logger = std::make_shared<spdlog::logger>(file, sink);
        auto formatter = std::make_unique<spdlog::pattern_formatter>();
        formatter->add_flag<ThreadNameFlag>('N');
        formatter->set_pattern(HeaderToPattern(header, LoginName()));
        logger->set_formatter(std::move(formatter));
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::warn);
        return Registry::Get().Add({logger, sink, level});
    } catch (...) {
        return -1;
    }
}

LogMessage::LogMessage(int logId) noexcept : logId_(logId) {}

std::ostream& LogMessage::PutLogInfo(Logging::LogLevel level, const char* source, const char* function,
                                     long line) noexcept
{
    armed_ = true;
    level_ = level;
    (void)source;  // the header format has no source-file field
    function_ = function != nullptr ? function : "";
    line_ = line;
    return stream_;
}

std::ostream& LogMessage::PutLogInfo(Logging::LogLevel level, const std::string& source,
                                     const std::string& function, long line) noexcept
{
    try {
        functionCopy_ = function;
    } catch (...) {
    }
    return PutLogInfo(level, source.c_str(), functionCopy_.c_str(), line);
}

LogMessage::~LogMessage()
{
    if (!armed_) {
        return;
    }
    try {
        auto logger = Registry::Get().Find(logId_, level_);
        if (logger == nullptr) {
            return;  // unregistered id (-1 included) or filtered out
        }
        logger->log(spdlog::source_loc{"", static_cast<int>(line_), function_}, ToSpd(level_),
                    stream_.str());
        Flusher::Get().LineWritten();
    } catch (...) {
    }
}
