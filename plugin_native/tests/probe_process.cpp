/*
 * Starts a test program as a child process with pipes on its standard input and output, and lets
 * the test trade newline-ended lines with it. The constructor builds argv and the environment as
 * owned strings, then forks and execs. ReadLine keeps unread output in pending_ across calls, so a
 * line split over reads, or several lines in one read, come back one at a time. Finish closes the
 * child's input, drains its output until it ends or the deadline passes, and reaps it; the
 * destructor kills and reaps any child Finish left.
 */
#include "probe_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace ZokTest {
namespace {

// The pointers point into texts' buffers, so texts must outlive them and stay unchanged while they
// are used; the trailing null ends the list as execve needs.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& command,
                                          const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    // The parent's whole environment comes first, and the extra entries follow it.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
#ifdef ZOK_TEST_ASAN_RUNTIME
    if (!command.empty() && command[0] == ZOK_TEST_JAVA) {
        // The native libraries of a sanitizer build need the sanitizer runtime
        // loaded ahead of the JVM; the JVM's own memory is not checked for leaks.
        env.emplace_back("LD_PRELOAD=" ZOK_TEST_ASAN_RUNTIME);
        env.emplace_back("ASAN_OPTIONS=detect_leaks=0:handle_segv=0");
    }
#else
    (void)command;
#endif
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

std::vector<std::string> JavaCommand(const std::string& mainClass, const std::vector<std::string>& args,
                                     const std::string& maxHeap)
{
    std::vector<std::string> command = {ZOK_TEST_JAVA,
                                        "-Xmx" + maxHeap,
                                        "-cp",
                                        std::string(ZOK_TEST_BRIDGE_JAR) + ":" + ZOK_TEST_OFFLOAD_JAR,
                                        "-Djava.library.path=" ZOK_TEST_LIB_DIR,
                                        mainClass};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

ProbeProcess::ProbeProcess(const std::vector<std::string>& command, const std::vector<std::string>& env,
                           const std::string& workDir)
{
    // argv is copied so that Pointers can take writable data pointers from it.
    std::vector<std::string> argv = command;
    std::vector<std::string> envp = ChildEnvironment(command, env);
    int in[2];
    int out[2];
    // When there is no program or a pipe fails, pid_ stays -1 and Started() reports false.
    if (argv.empty() || pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    // inRead and outWrite are the child's ends; the parent closes its copies when the constructor
    // returns, so the child sees end of input once toChild_ closes, and fromChild_ reads end of
    // file once the child exits.
    Zok::UniqueFd inRead(in[0]);
    toChild_.Reset(in[1]);
    if (pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    fromChild_.Reset(out[0]);
    Zok::UniqueFd outWrite(out[1]);
    // The pointer arrays are built before fork, so the child does not allocate between fork and
    // exec.
    std::vector<char*> argp = Pointers(argv);
    std::vector<char*> envpp = Pointers(envp);
    pid_ = fork();
    if (pid_ == 0) {
        // The pipes are O_CLOEXEC, but dup2's copies are not, so only standard input and output
        // stay open in the new program.
        dup2(inRead.Get(), STDIN_FILENO);
        dup2(outWrite.Get(), STDOUT_FILENO);
        if (!workDir.empty() && chdir(workDir.c_str()) != 0) {
            // 126 when workDir cannot be entered and 127 when exec fails, told apart through
            // Finish's exit status.
            _exit(126);
        }
        execve(argp[0], argp.data(), envpp.data());
        _exit(127);
    }
}

ProbeProcess::~ProbeProcess()
{
    // Finish sets pid_ to -1, so this kill and reap run only for a child it did not end.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool ProbeProcess::ReadLine(std::string& line, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        // The time left is recomputed each round, so repeated reads never wait past the one
        // deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fromChild_.Valid()) {
            return false;
        }
        pollfd ready{fromChild_.Get(), POLLIN, 0};
        int polled = poll(&ready, 1, static_cast<int>(left.count()));
        // A poll interrupted by a signal is retried with the time that is left.
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return false;
        }
        char chunk[4096];
        ssize_t n = read(fromChild_.Get(), chunk, sizeof(chunk));
        // 0 means the child closed its output; text after the last newline stays in pending_ and
        // is not returned.
        if (n <= 0) {
            return false;
        }
        pending_.append(chunk, static_cast<size_t>(n));
    }
}

bool ProbeProcess::WriteLine(const std::string& line)
{
    std::string text = line + "\n";
    // One write; a short write counts as failure.
    return toChild_.Valid() && write(toChild_.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string ProbeProcess::Ask(const std::string& line, std::chrono::milliseconds timeout)
{
    std::string answer;
    if (!WriteLine(line) || !ReadLine(answer, timeout)) {
        return "";
    }
    return answer;
}

int ProbeProcess::Finish(std::chrono::milliseconds timeout)
{
    // Closing the child's input gives it end of file on standard input, which lets a line-driven
    // program end.
    toChild_.Reset();
    if (pid_ <= 0) {
        return -1;
    }
    // Drain its output so it never blocks on a full pipe, until it ends.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Lines are discarded until ReadLine fails: end of output, an error, or the deadline.
    while (ReadLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()))) {
    }
    int status = 0;
    // Its output ended before the deadline: it is exiting.
    bool ended = std::chrono::steady_clock::now() < deadline;
    // On time-out or a failed wait, the child is killed and reaped, and -1 is returned.
    if (!ended || waitpid(pid_, &status, 0) != pid_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    pid_ = -1;
    // A child ended by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ZokTest
