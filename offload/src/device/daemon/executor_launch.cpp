#include "executor_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "daemon_work_dirs.h"
#include "zok_common_interface.h"

namespace Zok::Offload::Device::Api::V1 {

namespace {
constexpr const char* kPidDirRoot = "./zok_executor_info/";
constexpr const char* kLaunchShDir = "../../";
constexpr const char* kLaunchShFile = "/tools/scripts/launch_executor.sh";
// The program the launch script runs in the process it was started as.
constexpr const char* kExecutorProgram = "zok_executor";
constexpr mode_t kPidDirMode = 0700;
constexpr mode_t kPidFileMode = 0600;
// Exit status of a child that could not run the script (-1 as a byte).
constexpr int kChildFailed = 255;
// First descriptor the child closes; 0..2 stay for the executor.
constexpr unsigned int kFirstInheritedFd = 3;

// Where the child stopped before running the script, sent back to the
// parent over a close-on-exec pipe: nothing arrives when the exec worked.
enum ChildStep : int32_t {
    CHILD_NO_WORK_DIR = 1,
    CHILD_CHDIR_FAILED = 2,
    CHILD_NO_SCRIPT = 3,
    CHILD_EXEC_FAILED = 4,
};

struct ChildReport {
    int32_t step;
    int32_t err;
};

// Everything the child needs, prepared before the fork: the child of a
// process with other threads may only make async-signal-safe calls.
struct LaunchPlan {
    std::string script;
    std::string workDir;
    std::string tagText;
    std::string appName;
};

void CloseRange(unsigned int first, unsigned int last)
{
    if (close_range(first, last, 0) == 0) {
        return;
    }
    rlimit limit {};
    rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
    for (rlim_t fd = first; fd <= last && fd < end; ++fd) {
        (void)close(static_cast<int>(fd));
    }
}

[[noreturn]] void ChildFail(int reportFd, ChildStep step, int err)
{
    ChildReport report{step, err};
    (void)!write(reportFd, &report, sizeof(report));
    _exit(kChildFailed);
}

// Closes every inherited descriptor from 3 up but the two kept.
void CloseAllBut(int a, int b)
{
    unsigned int from = kFirstInheritedFd;
    for (auto keep : {static_cast<unsigned int>(std::min(a, b)), static_cast<unsigned int>(std::max(a, b))}) {
        if (keep >= from) {
            if (keep > from) {
                CloseRange(from, keep - 1);
            }
            from = keep + 1;
        }
    }
    CloseRange(from, ~0U);
}

// The child: an executor inherits no descriptor of the daemon (sockets,
// epoll sets, log and lock files) and the default SIGCHLD handling, which
// the daemon turned off for itself only. It lets go of the daemon's
// descriptors (the host port among them, and its own copy of the daemon's
// end of goFd) before anything else, and goes on only once the daemon has
// written its pid file (a byte on goFd): the executor of a daemon killed
// before that would be known to no later daemon, so it ends at once when the
// daemon's end closes.
[[noreturn]] void RunChild(const LaunchPlan& plan, int reportFd, int goFd)
{
    CloseAllBut(reportFd, goFd);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    (void)sigaction(SIGCHLD, &defaults, nullptr);
    char go = 0;
    ssize_t got;
    do {
        got = read(goFd, &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) {
        _exit(kChildFailed);
    }
    (void)close(goFd);
    if (plan.workDir.empty()) {
        ChildFail(reportFd, CHILD_NO_WORK_DIR, 0);
    }
    if (chdir(plan.workDir.c_str()) != 0) {
        ChildFail(reportFd, CHILD_CHDIR_FAILED, errno);
    }
    if (plan.script.empty()) {
        ChildFail(reportFd, CHILD_NO_SCRIPT, 0);
    }
    execl(plan.script.c_str(), plan.script.c_str(), plan.tagText.c_str(), plan.appName.c_str(),
          static_cast<char*>(nullptr));
    ChildFail(reportFd, CHILD_EXEC_FAILED, errno);
}

// Process descriptors through the system calls: not every C library
// declares them.
int PidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool PidfdSignal(int pidfd, int signal)
{
    return syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

// Executors this process started, by process id: a process descriptor
// refers to exactly that process, also after its id is reused.
class StartedExecutors {
public:
    static StartedExecutors& Get()
    {
        static StartedExecutors table;
        return table;
    }

    void Add(pid_t pid, const std::string& user, int32_t tag)
    {
        Add(UniqueFd(PidfdOpen(pid)), pid, user, tag);
    }

    void Add(UniqueFd handle, pid_t pid, const std::string& user, int32_t tag)
    {
        std::lock_guard<std::mutex> lock(mutex);
        DropEnded();
        if (!handle.Valid()) {
            int err = errno;
            ZOK_LOG_WARN << "no process descriptor for executor, pid=" << pid << ", err=" << Common::StringErrno(err);
            return;
        }
        processes[pid] = Started{std::move(handle), user, tag};
    }

    bool Signal(pid_t pid, int signal)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = processes.find(pid);
        return found != processes.end() && PidfdSignal(found->second.handle.Get(), signal);
    }

    bool AnyRuns(const std::string& user, int32_t tag)
    {
        std::lock_guard<std::mutex> lock(mutex);
        DropEnded();
        for (const auto& entry : processes) {
            if (entry.second.user == user && entry.second.tag == tag) {
                return true;
            }
        }
        return false;
    }

    void SignalAll(const std::string& user, int32_t tag, int signal)
    {
        std::lock_guard<std::mutex> lock(mutex);
        DropEnded();
        for (auto& entry : processes) {
            if (entry.second.user == user && entry.second.tag == tag) {
                (void)PidfdSignal(entry.second.handle.Get(), signal);
            }
        }
    }

private:
    struct Started {
        UniqueFd handle;
        std::string user;
        int32_t tag = 0;
    };

    // A process descriptor turns readable when its process has ended.
    void DropEnded()
    {
        for (auto entry = processes.begin(); entry != processes.end();) {
            pollfd ended{entry->second.handle.Get(), POLLIN, 0};
            entry = poll(&ended, 1, 0) > 0 ? processes.erase(entry) : std::next(entry);
        }
    }

    std::mutex mutex;
    std::map<pid_t, Started> processes;
};

void WritePidFile(const std::string& user, int32_t tag, pid_t pid)
{
    (void)ZokCommonCreateDir(kPidDirRoot, kPidDirMode);
    (void)ZokCommonCreateDir(GetExecutorPidDir(user), kPidDirMode);
    std::string path = GetExecutorPidFilePath(user, tag);
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPidFileMode));
    std::string text = std::to_string(pid);
    if (!fd.Valid() || !WriteAll(fd.Get(), text.data(), text.size()) || fchmod(fd.Get(), kPidFileMode) != 0) {
        int err = errno;
        ZOK_LOG_WARN << "write pid file failed, path=" << path << ", err=" << Common::StringErrno(err);
    }
}

// What the child did, as it reported; true when it ran the script.
bool ReadChildOutcome(int reportFd, const std::string& user, int32_t tag, const LaunchPlan& plan)
{
    ChildReport report{};
    ssize_t n;
    do {
        n = read(reportFd, &report, sizeof(report));
    } while (n < 0 && errno == EINTR);
    ZOK_LOG_DEBUG << "fork child";
    if (!plan.workDir.empty()) {
        ZOK_LOG_DEBUG << "chdir " << plan.workDir;
    }
    if (n != static_cast<ssize_t>(sizeof(report))) {
        ZOK_LOG_DEBUG << "chdir " << plan.workDir << " success";
        ZOK_LOG_DEBUG << "executor binary py shell";
        return true;
    }
    if (report.step == CHILD_CHDIR_FAILED) {
        ZOK_LOG_ERROR << "chdir " << plan.workDir << " error:" << Common::StringErrno(report.err);
    } else if (report.step == CHILD_NO_SCRIPT) {
        ZOK_LOG_ERROR << "executorLaunchShPath is error, please check";
        return false;
    } else if (report.step == CHILD_EXEC_FAILED) {
        ZOK_LOG_ERROR << tag << " error:" << Common::StringErrno(report.err);
        return false;
    }
    ZOK_LOG_ERROR << "PrepareExecutor for " << user << " error, tag is " << tag << " exit process";
    return false;
}
}  // namespace

std::string GetExecutorPidDir(const std::string& user)
{
    return kPidDirRoot + user + "/";
}

std::string GetExecutorPidFilePath(const std::string& user, int32_t tag)
{
    return GetExecutorPidDir(user) + std::to_string(tag);
}

std::string GetExecutorLaunchShPath()
{
    static const std::string path = [] {
        char resolved[PATH_MAX] = {};
        if (realpath(kLaunchShDir, resolved) == nullptr) {
            return std::string();
        }
        std::string found = std::string(resolved) + kLaunchShFile;
        ZOK_LOG_INFO << "executorLaunchShPath is " << found;
        return found;
    }();
    return path;
}

bool StartExecutor(const std::string& user, int32_t tag, const std::string& appName)
{
    ZOK_LOG_DEBUG << "start executor, tag is " << tag;
    return StartExecutorByProcess(user, tag, appName);
}

bool StartExecutorByProcess(const std::string& user, int32_t tag, const std::string& appName)
{
    LaunchPlan plan{GetExecutorLaunchShPath(), "", std::to_string(tag), appName};
    (void)GetZokAppWorkPath(appName, plan.workDir);
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) {
        int err = errno;
        ZOK_LOG_ERROR << "pipe for executor start failed, tag is " << tag << ", err=" << Common::StringErrno(err);
        return false;
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    // A socket pair: a child that is gone already costs an error, not a SIGPIPE.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        int err = errno;
        ZOK_LOG_ERROR << "pipe for executor start failed, tag is " << tag << ", err=" << Common::StringErrno(err);
        return false;
    }
    UniqueFd goRead(fds[0]);
    UniqueFd goWrite(fds[1]);
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        ZOK_LOG_ERROR << "fork error, tag is " << tag << ", err=" << Common::StringErrno(err);
        return false;
    }
    if (pid == 0) {
        RunChild(plan, writeEnd.Get(), goRead.Get());
    }
    writeEnd.Reset();
    goRead.Reset();
    StartedExecutors::Get().Add(pid, user, tag);
    ZOK_LOG_DEBUG << "fork father";
    WritePidFile(user, tag, pid);
    bool letGo = send(goWrite.Get(), "g", 1, MSG_NOSIGNAL) == 1;
    int err = errno;
    // Without its byte the child ends by itself once this end is closed.
    goWrite.Reset();
    if (!letGo) {
        ZOK_LOG_ERROR << "executor of tag " << tag << " not let go, err=" << Common::StringErrno(err);
        return false;
    }
    return ReadChildOutcome(readEnd.Get(), user, tag, plan);
}

namespace {
// The words of pid's command line.
std::vector<std::string> CommandWords(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> words;
    std::string word;
    while (std::getline(in, word, '\0')) {
        words.push_back(word);
    }
    return words;
}

std::string BaseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when pid runs zok_executor with tag as its argument, as the launch
// script starts it, or is still the launch script run for tag (the same
// process becomes the executor).
bool RunsExecutorOf(pid_t pid, int32_t tag)
{
    std::vector<std::string> words = CommandWords(pid);
    std::string tagText = std::to_string(tag);
    bool executor = words.size() >= 2 && BaseName(words[0]) == kExecutorProgram && words[1] == tagText;
    bool script = words.size() >= 3 && !GetExecutorLaunchShPath().empty() &&
                  words[1] == GetExecutorLaunchShPath() && words[2] == tagText;
    return executor || script;
}
}  // namespace

bool AdoptLeftExecutor(int32_t pid, const std::string& user, int32_t tag)
{
    if (pid <= 0) {
        return false;
    }
    // Checked again once the descriptor is open: it then names the process checked.
    UniqueFd handle(PidfdOpen(pid));
    if (!handle.Valid() || !RunsExecutorOf(pid, tag)) {
        return false;
    }
    StartedExecutors::Get().Add(std::move(handle), pid, user, tag);
    return true;
}

std::string ProcessWorkDir(int32_t pid)
{
    char dir[PATH_MAX] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/cwd";
    ssize_t length = pid > 0 ? readlink(link.c_str(), dir, sizeof(dir) - 1) : -1;
    return length > 0 ? std::string(dir, static_cast<size_t>(length)) : std::string();
}

bool SignalStartedExecutor(int32_t pid, int signal)
{
    return pid > 0 && StartedExecutors::Get().Signal(pid, signal);
}

bool StartedExecutorsRun(const std::string& user, int32_t tag)
{
    return StartedExecutors::Get().AnyRuns(user, tag);
}

void SignalStartedExecutors(const std::string& user, int32_t tag, int signal)
{
    StartedExecutors::Get().SignalAll(user, tag, signal);
}

}  // namespace Zok::Offload::Device::Api::V1
