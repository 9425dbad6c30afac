// The executor's image slots: one C image and one Java image per executor
// process, shared by all its work queues, with the function addresses that
// lookups have handed out. The executor manager owns the holder; queue
// threads use it through plain pointers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "offload_image.h"

namespace Zok::Offload::Device {

struct ImageInfoTy {
    // Guards cImage, javaImage, functions and jarAccepted. A slot is only
    // tested and filled under it; an image in a slot is never replaced.
    std::mutex lock;
    std::unique_ptr<OffloadImage> cImage;
    std::unique_ptr<OffloadImage> javaImage;
    // Addresses answered by function lookups; only these may be run.
    std::unordered_set<void*> functions;
    // Set once a jar has passed the application-list check; never cleared.
    bool jarAccepted = false;
    // Offloaded calls running in the C image now. A call left running when
    // its queue ended may still be in it, so the slots must not go then.
    std::atomic<uint32_t> callsRunning{0};
    // Members end in reverse order: the addresses, then the Java image (its
    // JVM shut down), then the C image.
};

}  // namespace Zok::Offload::Device
