/*
 * Starts the built qel_tool program as a child process with chosen arguments, standard input and
 * environment changes, and runs test bodies in forked children. StartTool forks and execs the
 * program with its standard error on a pipe, writes the input once and closes the input pipe.
 * Finish then drains standard error before it reaps the program, and RunTool does the two in turn.
 * RunInChild carries the child's report text back through a pipe and adds a line when the child's
 * status is not zero.
 */
#include "process_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace QelTest {
namespace {

// Collects everything up to end of file. A read error other than EINTR also ends the loop and
// returns what arrived so far, so callers cannot tell the two apart.
std::string ReadAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

// Returns the exit code, or 128 plus the signal number when a signal ended the process, or -1 when
// waitpid fails for a reason other than EINTR.
int WaitStatus(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ToolProcess StartTool(const std::vector<std::string>& args, const std::string& input, const ToolEnv& env,
                      bool closeInput)
{
    const char* binDir = std::getenv("ZOK_TEST_BIN_DIR");
    std::string program = std::string(binDir == nullptr ? "." : binDir) + "/qel_tool";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    int in[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return {};
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (closeInput) {
            close(STDIN_FILENO);
        } else {
            dup2(in[0], STDIN_FILENO);
        }
        dup2(err[1], STDERR_FILENO);
        for (const auto& [name, value] : env) {
            if (value == nullptr) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), value, 1);
            }
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent drops the child's pipe ends so that the child sees end of input once in[1] is
    // closed, and ReadAll sees end of file once the child has exited.
    close(in[0]);
    close(err[1]);
    // The program may end before it reads its input.
    signal(SIGPIPE, SIG_IGN);
    ssize_t fed = input.empty() || pid < 0 ? 0 : write(in[1], input.data(), input.size());
    (void)fed;
    close(in[1]);
    if (pid < 0) {
        close(err[0]);
        return {};
    }
    return {pid, err[0]};
}

ToolResult Finish(ToolProcess& process)
{
    ToolResult result;
    if (process.pid < 0) {
        return result;
    }
    result.errors = ReadAll(process.errors);
    close(process.errors);
    result.status = WaitStatus(process.pid);
    process = ToolProcess{};
    return result;
}

ToolResult RunTool(const std::vector<std::string>& args, const std::string& input, const ToolEnv& env,
                   bool closeInput)
{
    ToolProcess process = StartTool(args, input, env, closeInput);
    return Finish(process);
}

std::string RunInChild(const std::function<void(ChildReport&)>& body)
{
    int report[2];
    if (pipe(report) != 0) {
        return "pipe failed";
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        ChildReport child;
        body(child);
        ssize_t ignored = write(report[1], child.text.data(), child.text.size());
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    std::string text = ReadAll(report[0]);
    close(report[0]);
    int status = WaitStatus(pid);
    if (status != 0) {
        text += "child ended with status " + std::to_string(status) + "\n";
    }
    return text;
}

}  // namespace QelTest
