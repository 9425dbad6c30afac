// Calls a function of a loaded image through libffi: every argument word is
// passed as a pointer-sized argument, nothing is returned. libffi's types stay
// inside ffi_run.cpp.
#pragma once

#include <cstdint>

#include "zok_offload_status.h"

namespace Zok::Offload::Device {

struct FfiRunArgs {
    // Taken as a signed 32-bit count.
    uint64_t argNum;
    void* funcPtr;
    // argNum words.
    const uint64_t* args;
};

// 0 once the function returned; 2406 when libffi refuses the call description
// or the arguments would not fit on the calling thread's stack.
ZokOffloadStatus FfiRun(const FfiRunArgs& run);

}  // namespace Zok::Offload::Device
