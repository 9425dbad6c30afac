// The machine's clock: usable for as long as any thread of the process runs.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "zok_clock.h"

namespace {

std::atomic<bool> g_reading{false};

TEST(SystemClockTest, ThreadsStillRunningAtExitCanReadIt)
{
    // A thread that its owner never stopped reads the time while the process
    // runs its exit handlers. Calling a destroyed clock is undefined; the
    // sanitizer build reports it and the child ends with status 1.
    for (int attempt = 0; attempt < 5; ++attempt) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Zok::SystemClock().Now();
            std::thread([] {
                for (;;) {
                    Zok::SystemClock().Now();
                    g_reading.store(true);
                }
            }).detach();
            while (!g_reading.load()) {
                std::this_thread::yield();
            }
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "attempt " << attempt << ", status " << status;
    }
}

}  // namespace
