/*
 * Runs fork stress rounds. A writer thread calls write without pause, and the main thread forks
 * once the writer is flowing. The parent then stops and joins the writer and sorts how the child
 * ended, while EndsWithin bounds each wait on a child.
 */
#include "fork_while_writing.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

// Calls of `write` before the fork, so that the writer is in full flow then.
constexpr int kLead = 200;

}  // namespace

namespace ZokTest {

bool EndsWithin(pid_t child, std::chrono::seconds limit, int& status)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Polls every 10 ms instead of blocking, so a stuck child cannot hold the test past the
        // limit. A child still running at the deadline is killed and then reaped.
        if (waitpid(child, &status, WNOHANG) == child) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
}

ForkOutcome ForkWhileWriting(int forks, const std::function<void()>& write, const std::function<void(int)>& child,
                             bool normalExit, std::chrono::seconds limit)
{
    ForkOutcome outcome;
    for (int round = 0; round < forks; ++round) {
        std::atomic<bool> forked{false};
        std::promise<void> flowing;
        std::thread writer([&] {
            for (int calls = 0; !forked.load(); ++calls) {
                write();
                // Fires once, after the 201st call, since calls starts at 0; a second set_value
                // would throw.
                if (calls == kLead) {
                    flowing.set_value();
                }
            }
        });
        flowing.get_future().wait();
        pid_t pid = fork();
        if (pid == 0) {
            child(round);
            if (normalExit) {
                std::exit(0);
            }
            _exit(0);
        }
        forked = true;
        writer.join();
        int status = -1;
        if (pid < 0) {
            ++outcome.failed;
        } else if (!EndsWithin(pid, limit, status)) {
            ++outcome.hung;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++outcome.failed;
        }
    }
    return outcome;
}

}  // namespace ZokTest
