#include "ffi_run.h"

#include <ffi.h>

#include <pthread.h>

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

// Room the callee keeps for its own frames once the arguments are pushed.
constexpr size_t kStackReserve = 64 * 1024;

// Bytes of the calling thread's stack below this frame; 0 when unknown.
size_t StackRoomLeft()
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return 0;
    }
    void* base = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return 0;
    }
    auto low = reinterpret_cast<uintptr_t>(base);
    auto mark = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return mark > low && mark - low <= size ? mark - low : 0;
}

// libffi pushes the arguments beyond the registers onto this thread's stack:
// a count from the host that cannot fit must be refused, not crash the process.
bool ArgumentsFitTheStack(uint32_t count)
{
    if (count <= kCachedArgCounts) {
        return true;
    }
    size_t room = StackRoomLeft();
    return room > kStackReserve && (room - kStackReserve) / sizeof(uint64_t) >= count;
}

}  // namespace

ZokOffloadStatus FfiRun(const FfiRunArgs& run)
{
    if (run.argNum > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return ZOK_ERROR_FFI_PREPARE;
    }
    auto count = static_cast<uint32_t>(run.argNum);
    if (!ArgumentsFitTheStack(count)) {
        ZOK_LOG_ERROR << "FfiRun argNum " << count << " does not fit the calling thread's stack";
        return ZOK_ERROR_FFI_PREPARE;
    }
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
