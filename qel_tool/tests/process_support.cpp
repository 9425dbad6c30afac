#include "process_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace QelTest {
namespace {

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

ToolResult RunTool(const std::vector<std::string>& args, const std::string& input,
                   const std::vector<std::pair<std::string, std::string>>& env)
{
    const char* binDir = std::getenv("ZOK_TEST_BIN_DIR");
    std::string program = std::string(binDir == nullptr ? "." : binDir) + "/qel_tool";
    int in[2];
    int err[2];
    if (pipe(in) != 0 || pipe(err) != 0) {
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(in[1]);
        close(err[0]);
        for (const auto& [name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(err[1]);
    // The program may end before it reads its input.
    signal(SIGPIPE, SIG_IGN);
    ssize_t fed = input.empty() ? 0 : write(in[1], input.data(), input.size());
    (void)fed;
    close(in[1]);
    ToolResult result;
    result.errors = ReadAll(err[0]);
    close(err[0]);
    result.status = WaitStatus(pid);
    return result;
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
