// What the host link tests share: a completion recorder for callbacks, log
// line counts, and child processes for a fresh link. The host link starts once
// per process, from the configuration it finds at that moment, so tests that
// need a fresh start run their body in a child process and get back the
// child's failed checks as text ("" when all passed).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "log_message.h"

namespace ZokTest {

// What a request's callback reported, and how often it ran.
struct Completion {
    std::atomic<int> calls{0};
    std::atomic<unsigned short> status{0};
    std::atomic<unsigned long> result{0};
};

// A ZokLinkCallBack whose user pointer is a Completion.
inline void Record(void* ctx, unsigned short status, unsigned long result)
{
    auto* completion = static_cast<Completion*>(ctx);
    completion->status = status;
    completion->result = result;
    ++completion->calls;
}

inline size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Each line must stand in the log as often as given.
inline void ExpectLogCounts(const std::string& log, const std::vector<std::pair<std::string, size_t>>& lines)
{
    for (const auto& [line, times] : lines) {
        EXPECT_EQ(Count(log, line), times) << line << "\n" << log;
    }
}

// Binds the socket to a port of 127.0.0.1 that the system picks; the port, or -1.
inline int BindLoopback(int fd)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return -1;
    }
    return ntohs(addr.sin_port);
}

// A port on 127.0.0.1 that refuses connections for the life of the object:
// bound without listening, so no other process can take it meanwhile.
class ClosedPort {
public:
    ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)), port_(BindLoopback(fd_)) {}
    ~ClosedPort() { close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int Port() const { return port_; }

private:
    int fd_;
    int port_;
};

// Failed checks of a child, collected as lines.
class ChildChecks {
public:
    template <typename A, typename B>
    void Eq(const A& actual, const B& expected, const std::string& what)
    {
        if (!(actual == expected)) {
            out_ << what << ": got " << actual << ", want " << expected << "\n";
        }
    }
    void True(bool value, const std::string& what)
    {
        if (!value) {
            out_ << what << "\n";
        }
    }
    std::string Text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

inline std::string RunIsolated(const std::function<void(ChildChecks&)>& body)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ChildChecks checks;
        body(checks);
        Logging::FlushAll();
        std::string text = checks.Text();
        ssize_t written = write(fds[1], text.data(), text.size());
        // A normal exit, so that the link's process-wide objects are destroyed and the
        // sanitizers check them too.
        std::exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof(chunk))) > 0) {
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        text += "child ended abnormally, status " + std::to_string(status);
    }
    return text;
}

}  // namespace ZokTest
