// Helpers of the device-coordination tests: forked children that never return
// into the test framework, and one service log per test process to read.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "log_message.h"
#include "temp_dir.h"
#include "zok_log.h"

namespace ZokTest {

// Runs body in a child process inside dir; the child ends with _exit(body()).
inline pid_t SpawnChild(const std::string& dir, const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid == 0) {
        int rc = chdir(dir.c_str()) == 0 ? body() : 100;
        _exit(rc);
    }
    return pid;
}

// Exit status of the child; 200 + signal number when it was killed.
inline int ReapChild(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// How often what occurs in text.
inline size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// A pipe the parent uses to let a waiting child go on.
struct Gate {
    Gate() { (void)pipe(fds); }
    ~Gate()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void Open() { (void)write(fds[1], "g", 1); }
    bool Wait()
    {
        char c = 0;
        return read(fds[0], &c, 1) == 1;
    }
    int fds[2] = {-1, -1};
};

// Inside a child: reports the failed check and makes it the exit status.
#define CHILD_CHECK(cond, code)                                                   \
    do {                                                                          \
        if (!(cond)) {                                                            \
            fprintf(stderr, "child check %d failed: %s\n", (code), #cond);       \
            return (code);                                                        \
        }                                                                         \
    } while (0)

// The process's service log, set up once in a folder that lives until exit.
class ServiceLog {
public:
    static ServiceLog& Get()
    {
        static ServiceLog log;
        return log;
    }
    std::string Text() const
    {
        Logging::FlushAll();
        return ReadFile(dir_.File("service.log"));
    }
    // Text written since the last call of Mark().
    std::string Since() const
    {
        std::string text = Text();
        return mark_ <= text.size() ? text.substr(mark_) : text;
    }
    void Mark() { mark_ = Text().size(); }

private:
    ServiceLog()
    {
        ScopedEnv env("ZOK_CONFIG_PATH", dir_.Path().c_str());
        Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_LIBRARY);
    }
    TempDir dir_;
    size_t mark_ = 0;
};

}  // namespace ZokTest
