// A host application that forks while another of its threads calls the API
// at debug level, as a worker pool does: each child calls the API once and
// ends with _exit. The runtime has started in the parent before.
#include "zok_host_offload_if.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fork_while_writing.h"
#include "log_message.h"
#include "temp_dir.h"

namespace {

TEST(HostFork, ChildrenForkedWhileAThreadCallsTheApiAtDebugLevelEndAndNoLineIsWrittenTwice)
{
    if (!ZokTest::kForkWhileAllocatingIsSafe) {
        GTEST_SKIP() << ZokTest::kForkWhileAllocatingSkip;
    }
    ZokTest::TempDir dir;
    ZokTest::ScopedEnv config("ZOK_CONFIG_PATH", dir.Path().c_str());
    ZokTest::ScopedEnv level("ZOK_LOG_LEVEL", "DEBUG");
    const char* version = nullptr;
    ASSERT_EQ(ZokGetVersion(&version), ZOK_SUCCESS);

    // A call's lines show the pointer it was given. One of many for each
    // call makes every line of the parent unlike the others: a line seen
    // twice is one written again.
    std::vector<const char*> slots(4096);
    size_t calls = 0;
    auto write = [&] { ZokGetVersion(&slots[calls++ % slots.size()]); };
    auto child = [](int) {
        const char* childVersion = nullptr;
        ZokGetVersion(&childVersion);
    };
    constexpr int kForks = 40;
    ZokTest::ForkOutcome outcome = ZokTest::ForkWhileWriting(kForks, write, child, false, std::chrono::seconds(5));
    EXPECT_EQ(outcome.hung, 0) << "of " << kForks << " children";
    EXPECT_EQ(outcome.failed, 0);

    Logging::FlushAll();
    std::map<std::string, int> seen;
    const std::string parent = "[" + std::to_string(getpid()) + "]";
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        if (entry.path().filename().string().rfind("service", 0) != 0 || entry.path().extension() != ".log") {
            continue;  // rotated files count too
        }
        std::istringstream lines(ZokTest::ReadFile(entry.path()));
        std::string line;
        while (std::getline(lines, line)) {
            seen[line] += line.find(parent) != std::string::npos ? 1 : 0;
        }
    }
    size_t parentLines = 0;
    int twice = 0;
    for (const auto& [line, count] : seen) {
        parentLines += count;
        twice += count > 1 ? 1 : 0;
    }
    EXPECT_GE(parentLines, 2 * calls) << "each call writes two lines";
    EXPECT_EQ(twice, 0) << "lines written again, of " << 2 * calls;
}

}  // namespace
