#include "ffi_run.h"

#include <ffi.h>

#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "zok_log.h"

namespace Zok::Offload::Device {

namespace {

// Call descriptions are kept per argument count up to this count; a call
// with more arguments prepares its own.
constexpr uint32_t kCachedArgCounts = 256;

// One prepared call description: n pointer arguments, no return value.
struct CallDescription {
    ffi_cif cif{};
    std::vector<ffi_type*> types;
    bool ready = false;

    explicit CallDescription(uint32_t count) : types(count, &ffi_type_pointer)
    {
        ready = ffi_prep_cif(&cif, FFI_DEFAULT_ABI, count, &ffi_type_void, count != 0 ? types.data() : nullptr) ==
                FFI_OK;
    }
};

// Descriptions are never changed once made, so callers share them unlocked.
const CallDescription* CachedDescription(uint32_t count)
{
    static std::mutex lock;
    static std::array<std::unique_ptr<CallDescription>, kCachedArgCounts + 1> cache;
    std::lock_guard<std::mutex> guard(lock);
    if (cache[count] == nullptr) {
        cache[count] = std::make_unique<CallDescription>(count);
    }
    return cache[count].get();
}

}  // namespace

ZokOffloadStatus FfiRun(const FfiRunArgs& run)
{
    if (run.argNum > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return ZOK_ERROR_FFI_PREPARE;
    }
    auto count = static_cast<uint32_t>(run.argNum);
    std::unique_ptr<CallDescription> own;
    const CallDescription* call = nullptr;
    if (count <= kCachedArgCounts) {
        call = CachedDescription(count);
    } else {
        own = std::make_unique<CallDescription>(count);
        call = own.get();
    }
    if (!call->ready) {
        return ZOK_ERROR_FFI_PREPARE;
    }
    // Entry i points at argument word i: the callee receives the word itself.
    std::vector<void*> values(count);
    for (uint32_t i = 0; i < count; ++i) {
        values[i] = const_cast<uint64_t*>(run.args + i);
    }
    ZOK_LOG_DEBUG << "Running entry point at " << run.funcPtr;
    ffi_call(const_cast<ffi_cif*>(&call->cif), FFI_FN(run.funcPtr), nullptr, count != 0 ? values.data() : nullptr);
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload::Device
