/*
 * Reads per-thread scheduler counts from /proc to measure how busy threads are. UseOfTask parses
 * one task folder; UseOfThreads sums it over the matching task folders of a process, while
 * UseOfThread and UseOfThisThread point it at a single thread. Measured::Text formats the
 * difference of two samples over a window for test messages.
 */
#include "thread_use.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "temp_dir.h"

namespace ZokTest {

namespace {

// One thread's counts from its folder under /proc; zero once it has ended.
ThreadUse UseOfTask(const std::string& task)
{
    // A file that cannot be read comes back as "", which strtoull turns into zero.
    ThreadUse use;
    // schedstat: time run (ns), time waited on a run queue, times run.
    use.run = std::chrono::nanoseconds(std::strtoull(ReadFile(task + "/schedstat").c_str(), nullptr, 10));
    // Only lines starting with the key match, so "nonvoluntary_ctxt_switches:" is not taken.
    std::istringstream status(ReadFile(task + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            use.sleeps = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    return use;
}

// The kernel ends comm with a newline, removed before comparing. With name "worker*" only the
// first six characters are compared, so "worker-3" matches; "*" compares nothing and matches every
// thread.
bool NameMatches(std::string comm, const std::string& name)
{
    if (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    if (!name.empty() && name.back() == '*') {
        return comm.compare(0, name.size() - 1, name, 0, name.size() - 1) == 0;
    }
    return comm == name;
}

}  // namespace

ThreadUse UseOfThreads(pid_t pid, const std::string& name)
{
    ThreadUse total;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // A process that has ended or whose task folder cannot be opened leaves dir null, so the loop
    // ends at once and the total stays zero.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), closedir);
    while (dirent* entry = dir != nullptr ? readdir(dir.get()) : nullptr) {
        std::string task = tasks + "/" + entry->d_name;
        // "." and ".." are skipped; a thread that ends between the listing and the reads adds
        // zero.
        if (entry->d_name[0] != '.' && NameMatches(ReadFile(task + "/comm"), name)) {
            ThreadUse use = UseOfTask(task);
            total.run += use.run;
            total.sleeps += use.sleeps;
        }
    }
    return total;
}

ThreadUse UseOfThread(pid_t pid, pid_t tid)
{
    return UseOfTask("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid));
}

ThreadUse UseOfThisThread()
{
    // SYS_gettid gives the kernel thread id that names the calling thread's task folder.
    return UseOfThread(getpid(), static_cast<pid_t>(syscall(SYS_gettid)));
}

std::string Measured::Text() const
{
    // Example: 30 sleeps with 20 ms run in a 1000 ms window gives "30 sleeps, 2.00% of a core in
    // 1000 ms".
    char text[96];
    std::snprintf(text, sizeof(text), "%llu sleeps, %.2f%% of a core in %lld ms",
                  static_cast<unsigned long long>(use.sleeps), Share() * 100,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(window).count()));
    return text;
}

}  // namespace ZokTest
