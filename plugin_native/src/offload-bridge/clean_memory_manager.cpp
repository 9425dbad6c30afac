/*
 * Holds each result the device call-out hands out, with its clean record, until the host releases
 * it or the passes have seen it too often. Add registers both as readable and files the entry in a
 * round-robin bucket, or in unbucketed when no thread started; held maps each live record to its
 * bucket so Del never reads the record itself. Del only marks a bucketed entry, and VisitBucket,
 * run by the thread's LoopDeal or by RunPass, frees marked or expired ones.
 */
#include "clean_memory_manager.h"

#include <chrono>
#include <cstdlib>
#include <new>
#include <system_error>

#include "link_region.h"
#include "zok_log.h"

namespace jni {
namespace {

// Pause after each bucket: a pass takes at least 256 x 20 ms, which bounds
// the thread's share of the processor.
constexpr auto kBucketPause = std::chrono::milliseconds(20);

}  // namespace

CleanMemoryManager& CleanMemoryManager::GetInstance()
{
    static CleanMemoryManager instance(Mode::Thread);
    return instance;
}

// Manual sets threadStarted without a thread so Add still uses buckets; NoThread and a failed
// thread start leave it false, and Add then keeps results in unbucketed.
CleanMemoryManager::CleanMemoryManager(Mode mode)
{
    if (mode == Mode::Manual) {
        threadStarted = true;
        return;
    }
    if (mode == Mode::NoThread) {
        return;
    }
    try {
        cleanThread = std::thread([this] { LoopDeal(); });
        threadStarted = true;
        ZOK_LOG_DEBUG << "Clean Check Thread Start Success";
    } catch (const std::system_error&) {
        ZOK_LOG_WARN << "Clean Check Thread Start Failed!";
    }
}

CleanMemoryManager::~CleanMemoryManager()
{
    {
        // running is cleared under stopLock so the thread's wait sees it on notify; the join comes
        // before the buckets are emptied, so the thread is no longer visiting them.
        std::lock_guard<std::mutex> guard(stopLock);
        running = false;
    }
    stopCv.notify_all();
    if (cleanThread.joinable()) {
        cleanThread.join();
    }
    for (uint32_t i = 0; i < kBucketCount; ++i) {
        std::lock_guard<std::mutex> guard(locks[i]);
        for (auto& item : cleanInfoList[i]) {
            Free(item.second);
        }
        cleanInfoList[i].clear();
    }
    std::lock_guard<std::mutex> guard(indexLock);
    for (auto& item : unbucketed) {
        Free(item.second);
    }
    unbucketed.clear();
    held.clear();
}

void CleanMemoryManager::Free(const Entry& entry)
{
    RemoveReadableRegion(entry.buffer);
    RemoveReadableRegion(entry.record);
    std::free(entry.buffer);
    delete entry.record;
}

OffloadCleanInTy* CleanMemoryManager::Add(void* bytes, uint32_t size)
{
    // If allocation fails the bytes are freed here, since Add owns them from the start.
    auto* record = new (std::nothrow) OffloadCleanInTy{kOffloadCleanMagic, reinterpret_cast<uint64_t>(bytes),
                                                       kCleanNoBucket};
    if (record == nullptr) {
        std::free(bytes);
        return nullptr;
    }
    Entry entry{record, bytes, size, 0, false};
    if (!AddReadableRegion(bytes, size)) {
        std::free(bytes);
        delete record;
        return nullptr;
    }
    // On this failure the bytes' registration is undone before both are freed.
    if (!AddReadableRegion(record, sizeof(*record))) {
        RemoveReadableRegion(bytes);
        std::free(bytes);
        delete record;
        return nullptr;
    }
    if (!threadStarted) {
        std::lock_guard<std::mutex> guard(indexLock);
        held[record] = kCleanNoBucket;
        unbucketed[record] = entry;
        return record;
    }
    // Example: counter 300 gives bucket 44. The bucket lock is still held while held is set, so a
    // pass cannot free the entry before held lists it.
    uint32_t bucket = static_cast<uint32_t>(counter.fetch_add(1)) % kBucketCount;
    record->bucket = bucket;
    std::lock_guard<std::mutex> bucketGuard(locks[bucket]);
    cleanInfoList[bucket].emplace(record, entry);
    std::lock_guard<std::mutex> guard(indexLock);
    held[record] = bucket;
    return record;
}

void CleanMemoryManager::Del(const OffloadCleanInTy* record)
{
    uint32_t bucket = kCleanNoBucket;
    {
        std::unique_lock<std::mutex> guard(indexLock);
        auto found = held.find(record);
        if (found == held.end()) {
            guard.unlock();
            ZOK_LOG_ERROR << "not a held clean record, record = " << static_cast<const void*>(record);
            return;
        }
        bucket = found->second;
        if (bucket == kCleanNoBucket) {
            // Without a thread nothing would free it later, so it is freed at once, after
            // indexLock is dropped.
            Entry entry = unbucketed[record];
            unbucketed.erase(record);
            held.erase(found);
            guard.unlock();
            Free(entry);
            return;
        }
    }
    // The thread may free the record between the two look-ups: the bucket decides.
    std::lock_guard<std::mutex> bucketGuard(locks[bucket]);
    auto entry = cleanInfoList[bucket].find(record);
    if (entry == cleanInfoList[bucket].end()) {
        ZOK_LOG_ERROR << "not in cleanInfoList[" << bucket << "]";
        return;
    }
    SetClean(entry->second);
}

void CleanMemoryManager::SetClean(Entry& entry)
{
    if (entry.cleanFlag) {
        ZOK_LOG_WARN << "cleanFlag had set true, please check";
        return;
    }
    entry.cleanFlag = true;
}

void CleanMemoryManager::VisitBucket(uint32_t index, PassCount& count)
{
    std::lock_guard<std::mutex> bucketGuard(locks[index]);
    auto& bucket = cleanInfoList[index];
    for (auto item = bucket.begin(); item != bucket.end();) {
        Entry& entry = item->second;
        ++count.total;
        // An unmarked entry is kept until its 128th visit, when passes becomes 128, above
        // kMaxPasses, and it is freed anyway; count.total counts freed entries too.
        if (!entry.cleanFlag && ++entry.passes <= kMaxPasses) {
            ++item;
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(indexLock);
            held.erase(entry.record);
        }
        Free(entry);
        item = bucket.erase(item);
        ++count.cleaned;
    }
}

void CleanMemoryManager::PrintCleanInfo(const PassCount& count)
{
    // A pass that freed anything logs at once and resets idlePasses; otherwise a line comes every
    // 60th idle pass. The counter is reset to 0 once above 256.
    if (count.cleaned > 0 || ++idlePasses >= kIdlePassesPerLog) {
        ZOK_LOG_INFO << "current jni memory total[" << count.total << "], clean[" << count.cleaned << "]";
        idlePasses = 0;
    }
    if (counter.load() > static_cast<int32_t>(kBucketCount)) {
        counter = 0;
    }
}

void CleanMemoryManager::PauseBetweenBuckets()
{
    std::unique_lock<std::mutex> guard(stopLock);
    stopCv.wait_for(guard, kBucketPause, [this] { return !running.load(); });
}

void CleanMemoryManager::LoopDeal()
{
    ZOK_LOG_INFO << "LoopDeal start, size is " << kBucketCount;
    for (;;) {
        PassCount count;
        for (uint32_t i = 0; i < kBucketCount; ++i) {
            // Checked before each bucket, so a stop ends the loop after at most one more visit and
            // a shortened pause.
            if (!running.load()) {
                ZOK_LOG_INFO << "LoopDeal end";
                return;
            }
            VisitBucket(i, count);
            PauseBetweenBuckets();
        }
        PrintCleanInfo(count);
    }
}

void CleanMemoryManager::RunPass()
{
    PassCount count;
    for (uint32_t i = 0; i < kBucketCount; ++i) {
        VisitBucket(i, count);
    }
    PrintCleanInfo(count);
}

size_t CleanMemoryManager::HeldCount() const
{
    std::lock_guard<std::mutex> guard(indexLock);
    return held.size();
}

}  // namespace jni
