// Runs the test daemon program (link_test_daemon) from a configuration
// folder: starts it, waits for it to listen, stops it with SIGTERM, and reads
// its service log.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace ZokTest {

// Processor time a running process has used so far, in seconds; -1 when it
// is not there.
inline double ProcessCpuSeconds(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // After the command: state, then 10 fields before utime and stime.
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) {
        fields >> skip;
    }
    unsigned long long user = 0;
    unsigned long long system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class TestDaemon {
public:
    // programName: a program beside the tests that takes the configuration
    // folder first and prints "ready" once it listens.
    explicit TestDaemon(std::string configDir, std::string programName = "link_test_daemon")
        : dir_(std::move(configDir)), programName_(std::move(programName))
    {
    }
    ~TestDaemon()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }
    TestDaemon(const TestDaemon&) = delete;
    TestDaemon& operator=(const TestDaemon&) = delete;

    // True once the daemon reports that it listens; false when it ended
    // (ExitCode() then tells how) or did not get ready within timeoutMs.
    bool Start(const std::vector<std::string>& options = {}, int timeoutMs = 10000)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return false;
        }
        const char* binDir = std::getenv("ZOK_TEST_BIN_DIR");
        std::string program = std::string(binDir != nullptr ? binDir : ".") + "/" + programName_;
        std::vector<std::string> args = {program, dir_};
        args.insert(args.end(), options.begin(), options.end());
        pid_t parent = getpid();
        // The signal comes when the starting thread ends: only the main
        // thread lasts as long as the test.
        bool endsWithTest = static_cast<pid_t>(syscall(SYS_gettid)) == parent;
        pid_ = fork();
        if (pid_ == 0) {
            // A test that crashes takes its daemon (which stops its executors)
            // along, so nothing keeps the test's output open after it.
            if (endsWithTest && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)) {
                _exit(127);
            }
            close(fds[0]);
            dup2(fds[1], STDOUT_FILENO);
            std::vector<char*> argv;
            for (std::string& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        if (out_ >= 0) {
            close(out_);  // output of an earlier start that failed
        }
        out_ = fds[0];
        std::string seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (seen.find("ready\n") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char chunk[64];
            ssize_t n = read(out_, chunk, sizeof(chunk));
            if (n <= 0) {
                Reap(timeoutMs);
                return false;
            }
            seen.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    // SIGTERM, then the exit code (-1 when it did not end within timeoutMs).
    int Stop(int timeoutMs = 10000)
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            Reap(timeoutMs);
        }
        return exitCode_;
    }

    // Waits for a program that ends by itself: its exit code, -1 when it
    // still ran after timeoutMs or ended by a signal.
    int Wait(int timeoutMs)
    {
        if (pid_ > 0) {
            Reap(timeoutMs);
        }
        return exitCode_;
    }

    // Exit code of a daemon that ended; -1 while it runs or after a signal.
    int ExitCode() const { return exitCode_; }
    pid_t Pid() const { return pid_; }
    // Processor time the running daemon has used so far, in seconds.
    double CpuSeconds() const { return ProcessCpuSeconds(pid_); }
    std::string ServiceLog() const { return ReadFile(dir_ + "/service.log"); }

private:
    // Waits on a process descriptor, so the daemon's end is seen at once.
    void Reap(int timeoutMs)
    {
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd >= 0) {
            pollfd ended{pidfd, POLLIN, 0};
            while (poll(&ended, 1, timeoutMs) < 0 && errno == EINTR) {
            }
            close(pidfd);
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
        }
    }

    std::string dir_;
    std::string programName_;
    pid_t pid_ = -1;
    int out_ = -1;
    int exitCode_ = -1;
};

}  // namespace ZokTest
