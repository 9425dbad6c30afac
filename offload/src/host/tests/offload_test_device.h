// What the scripted device (offload_test_device) and the tests that drive it
// agree on: the addresses of its functions and the size of its memory.
#pragma once

#include <cstdint>

namespace HostTest {

enum TestDeviceFunc : uint64_t {
    // Result 0.
    FUNC_NULL = 0x1000,
    // Result: the argument count plus the sum of the arguments.
    FUNC_SUM,
    // Status: the first argument.
    FUNC_FAIL,
    // Answers after the first argument's milliseconds.
    FUNC_SLEEP,
    // Never answers, nor anything after it on its queue.
    FUNC_SILENT,
    // Result: the address of the device's memory.
    FUNC_REGION,
    // Answered only once a FUNC_RELEASE has come on the same queue.
    FUNC_HOLD,
    // Answers every held call of its queue (0), then itself (0).
    FUNC_RELEASE,
};

// Bytes of the device's memory.
constexpr uint64_t kTestDeviceMemory = 96ULL << 20;

}  // namespace HostTest
