/*
 * Keeps the process's contexts in a vector of slots, each holding a context pointer and a
 * generation. Each thread stores its current context as a slot index and that slot's generation,
 * not as a pointer. Removing a context clears its slot and raises the generation, so a thread
 * whose current context was released elsewhere finds nothing rather than a freed or reused
 * pointer. Lookups take the shared lock; insert, remove, release and device loss take the
 * exclusive one.
 */
#include "offload_context_table.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "offload_device.h"
#include "offload_pipeline.h"
#include "zok_log.h"

namespace Zok::Offload::Host {

namespace {

// A thread's current context: a slot of the process's table and the
// generation the slot had when the context was made current.
struct CurrentContext {
    // Index held by a thread with no current context; CtxGetCurrent tests for it before taking the
    // lock.
    static constexpr uint64_t kNone = 0xFFFFFFFF;
    uint64_t index = kNone;
    uint64_t generation = 0;
};

thread_local CurrentContext t_current;

}  // namespace

OffloadContextTable& OffloadContextTable::GetInstance()
{
    static OffloadContextTable table;
    return table;
}

OffloadContextTable::~OffloadContextTable()
{
    std::unique_lock<std::shared_mutex> guard(lock);
    for (Slot& slot : slots) {
        delete slot.context;
        slot.context = nullptr;
    }
}

bool OffloadContextTable::HoldsLocked(const OffloadContext* context) const
{
    // Compared by address: a released handle is never read.
    return context != nullptr &&
           std::any_of(slots.begin(), slots.end(), [context](const Slot& slot) { return slot.context == context; });
}

uint64_t OffloadContextTable::Insert(OffloadContext* context)
{
    std::unique_lock<std::shared_mutex> guard(lock);
    // The first free slot is reused. With slots 0 and 2 in use and 1 free, the new context gets
    // index 1; with none free, it gets the index one past the end.
    auto freeSlot = std::find_if(slots.begin(), slots.end(), [](const Slot& slot) { return slot.context == nullptr; });
    if (freeSlot == slots.end()) {
        freeSlot = slots.insert(slots.end(), Slot{});
    }
    freeSlot->context = context;
    context->index = static_cast<uint64_t>(freeSlot - slots.begin());
    return context->index;
}

void OffloadContextTable::Remove(uint64_t index)
{
    std::unique_lock<std::shared_mutex> guard(lock);
    if (index < slots.size()) {
        slots[index].context = nullptr;
        // Raising the generation makes every thread's record for this slot stale, even after a new
        // context takes the slot.
        ++slots[index].generation;
    }
}

ZokOffloadStatus OffloadContextTable::CtxCreate(const DeviceHolder& device, OffloadContext** pCtx, uint32_t tag,
                                                const std::string& appName)
{
    auto* context =
        new (std::nothrow) OffloadContext(&device, device->GetLinkDeviceId(), device->GetType(), tag, appName);
    if (context == nullptr) {
        return ZOK_ERROR_ALLOC;
    }
    OffloadPipeline& pipeline = OffloadPipeline::GetInstance();
    ZokOffloadStatus status = context->CreateStreams(pipeline.Listener());
    if (status != ZOK_SUCCESS) {
        delete context;
        return status;
    }
    Insert(context);
    (void)SetCurrent(context);
    ZOK_LOG_DEBUG << "context create, context = " << static_cast<const void*>(context);
    *pCtx = context;
    // Watched before InitDevice, so a loss seen by the heartbeat can end InitDevice's wait.
    pipeline.Watch(*context);
    status = context->InitDevice();
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "InitDevice Failed, ErrorCode is: " << status;
    }
    return status;
}

ZokOffloadStatus OffloadContextTable::CtxRelease(OffloadContext* context)
{
    {
        // One release per context: the first takes the marker away.
        std::unique_lock<std::shared_mutex> guard(lock);
        // A handle not in the table, or one another release already took, gives INVALID_CTX. The
        // marker is taken under the write lock, so two releases cannot both pass.
        if (!HoldsLocked(context) || !context->TakeMarker()) {
            return ZOK_ERROR_INVALID_CTX;
        }
    }
    OffloadContext* current = nullptr;
    // A lost context is cleared too, since TARGET_LOST still returns it. Other threads' records go
    // stale through the generation.
    if (CtxGetCurrent(current) != ZOK_ERROR_NO_CURRENT_CTX && current == context) {
        t_current = CurrentContext{};
    }
    // The heartbeat stays armed until the device side is done: a device
    // lost meanwhile ends the wait for Destroy.
    context->DeinitDevice();
    OffloadPipeline::GetInstance().Unwatch(*context);
    // Removed before the delete, so no later lookup finds the freed address.
    Remove(context->index);
    delete context;
    ZOK_LOG_DEBUG << "context destroy.";
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadContextTable::CtxGetCurrent(OffloadContext*& context)
{
    OffloadContext* found = nullptr;
    if (t_current.index != CurrentContext::kNone) {
        std::shared_lock<std::shared_mutex> guard(lock);
        // Example: a thread made slot 3 current at generation 0. After that context's release,
        // slot 3 is at generation 1, so the lookup finds nothing even if a new context holds the
        // slot.
        if (t_current.index < slots.size() && slots[t_current.index].generation == t_current.generation) {
            found = slots[t_current.index].context;
        }
    }
    if (found == nullptr) {
        ZOK_LOG_INFO << "failed to get current context";
        return ZOK_ERROR_NO_CURRENT_CTX;
    }
    context = found;
    // A lost context is still handed back along with TARGET_LOST, so a caller such as CtxRelease
    // can still reach it.
    return found->IsLost() ? ZOK_ERROR_TARGET_LOST : ZOK_SUCCESS;
}

ZokOffloadStatus OffloadContextTable::SetCurrent(OffloadContext* context)
{
    std::shared_lock<std::shared_mutex> guard(lock);
    if (!HoldsLocked(context) || !context->IsValid()) {
        return ZOK_ERROR_INVALID_CTX;
    }
    // Records the generation that Remove raises, so this record goes stale when the context is
    // released.
    t_current = CurrentContext{context->index, slots[context->index].generation};
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadContextTable::ImageLoad(const void* data, uint64_t size, const void** pImage)
{
    OffloadContext* context = nullptr;
    ZokOffloadStatus status = CtxGetCurrent(context);
    return status != ZOK_SUCCESS ? status : context->ImageLoad(data, size, pImage);
}

ZokOffloadStatus OffloadContextTable::ImageGetEntries(const void* handle, void* localEntries, uint64_t entriesSize)
{
    OffloadContext* context = nullptr;
    OffloadImage* image = nullptr;
    ZokOffloadStatus status = CtxGetCurrent(context);
    if (status == ZOK_SUCCESS) {
        status = context->FindImage(handle, image);
    }
    return status != ZOK_SUCCESS ? status : image->GetEntries(localEntries, entriesSize);
}

ZokOffloadStatus OffloadContextTable::ImageGetFunction(const void* handle, const char* name, uint64_t nameLength,
                                                       uint64_t* pFunc)
{
    OffloadContext* context = nullptr;
    OffloadImage* image = nullptr;
    ZokOffloadStatus status = CtxGetCurrent(context);
    if (status == ZOK_SUCCESS) {
        status = context->FindImage(handle, image);
    }
    return status != ZOK_SUCCESS ? status : image->GetFunction(name, nameLength, pFunc);
}

void OffloadContextTable::DeviceGone(const DeviceHolder* device)
{
    // Under the write lock: no pipeline pass is stepping these contexts
    // while they are marked, and none steps them afterwards.
    std::unique_lock<std::shared_mutex> guard(lock);
    for (Slot& slot : slots) {
        // Compared by holder address, so only contexts made on this device are marked.
        if (slot.context != nullptr && slot.context->GetDevice() == device) {
            slot.context->DeviceGone();
        }
    }
}

}  // namespace Zok::Offload::Host
