// A library the daemon tests preload into zok_daemon to stop it at one exact
// point, as an operator's debugger would: the process stops itself (SIGSTOP)
// before or after the n-th call that matches, and the test then kills it.
//
//   ZOK_TEST_STOP_AT="<call>:<text>:<before|after>[:<n>]"
//
// <call> is one of open (also openat), mkdir, rename (matched on the new
// name) and sendmsg (<text> "SCM_RIGHTS" matches a message that passes a
// descriptor); <text> must occur in the path; <n> counts matches from 1
// (default 1). Only the process that loaded the library stops: its forked
// children do not, and the programs they start do not load it.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct StopPoint {
    std::string call;
    std::string text;
    bool after = false;
    int nth = 1;
    pid_t owner = -1;
    std::atomic<int> seen{0};
};

StopPoint& Point()
{
    static StopPoint point;
    return point;
}

__attribute__((constructor)) void ReadStopPoint()
{
    StopPoint& point = Point();
    point.owner = getpid();
    const char* spec = getenv("ZOK_TEST_STOP_AT");
    if (spec != nullptr) {
        std::string text = spec;
        size_t first = text.find(':');
        size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
        if (second != std::string::npos) {
            point.call = text.substr(0, first);
            point.text = text.substr(first + 1, second - first - 1);
            std::string rest = text.substr(second + 1);
            point.after = rest.rfind("after", 0) == 0;
            size_t nth = rest.find(':');
            point.nth = nth == std::string::npos ? 1 : std::atoi(rest.c_str() + nth + 1);
        }
    }
    // The executors the daemon starts run without it.
    unsetenv("LD_PRELOAD");
    unsetenv("ZOK_TEST_STOP_AT");
}

// True when this call is the one to stop at.
bool Matches(const char* call, const char* subject)
{
    StopPoint& point = Point();
    if (point.call != call || getpid() != point.owner || subject == nullptr ||
        std::strstr(subject, point.text.c_str()) == nullptr) {
        return false;
    }
    return point.seen.fetch_add(1) + 1 == point.nth;
}

void StopHere()
{
    kill(getpid(), SIGSTOP);
}

template <typename Fn>
Fn Next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

template <typename Body>
auto AroundStop(bool match, Body body)
{
    StopPoint& point = Point();
    if (match && !point.after) {
        StopHere();
    }
    auto result = body();
    if (match && point.after) {
        StopHere();
    }
    return result;
}

mode_t ModeArg(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeArg(flags, args);
    va_end(args);
    static auto next = Next<int (*)(const char*, int, ...)>("open");
    return AroundStop(Matches("open", path), [&] { return next(path, flags, mode); });
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeArg(flags, args);
    va_end(args);
    static auto next = Next<int (*)(const char*, int, ...)>("open64");
    return AroundStop(Matches("open", path), [&] { return next(path, flags, mode); });
}

int openat(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeArg(flags, args);
    va_end(args);
    static auto next = Next<int (*)(int, const char*, int, ...)>("openat");
    return AroundStop(Matches("open", path), [&] { return next(dir, path, flags, mode); });
}

int mkdir(const char* path, mode_t mode)
{
    static auto next = Next<int (*)(const char*, mode_t)>("mkdir");
    return AroundStop(Matches("mkdir", path), [&] { return next(path, mode); });
}

int rename(const char* from, const char* to)
{
    static auto next = Next<int (*)(const char*, const char*)>("rename");
    return AroundStop(Matches("rename", to), [&] { return next(from, to); });
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags)
{
    static auto next = Next<ssize_t (*)(int, const struct msghdr*, int)>("sendmsg");
    bool passesFd = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(message), c)) {
        passesFd = passesFd || (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS);
    }
    return AroundStop(passesFd && Matches("sendmsg", "SCM_RIGHTS"), [&] { return next(fd, message, flags); });
}

}  // extern "C"
