// The results the device call-out has handed to the host. Each result (its
// bytes and its clean record) waits in one of 256 buckets until the host
// releases it or it has waited 128 passes of the clean-up thread, which then
// frees it. A release names a record by the address the host holds; it is
// looked up among the records handed out before anything touches it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "offload_buffer.h"

namespace jni {

class CleanMemoryManager {
public:
    static constexpr uint32_t kBucketCount = 256;
    // Passes an unreleased result survives before it is freed anyway.
    static constexpr uint32_t kMaxPasses = 127;
    // Idle passes between two statistics lines.
    static constexpr uint32_t kIdlePassesPerLog = 60;

    // The process's registry, with its clean-up thread; made on first use.
    static CleanMemoryManager& GetInstance();

    // Thread: the clean-up thread runs the passes. Manual: buckets are used
    // but passes run only when RunPass is called (tests). NoThread: the
    // thread could not be started; results wait for their release only.
    enum class Mode { Thread, Manual, NoThread };
    explicit CleanMemoryManager(Mode mode);
    ~CleanMemoryManager();
    CleanMemoryManager(const CleanMemoryManager&) = delete;
    CleanMemoryManager& operator=(const CleanMemoryManager&) = delete;

    // Takes ownership of result bytes (malloc) and makes their clean record,
    // registering both as readable by the host. Null (nothing kept, bytes
    // freed) when memory or the registration fails.
    OffloadCleanInTy* Add(void* bytes, uint32_t size);
    // The host released the record: it is freed at the next visit of its
    // bucket (at once when no thread runs). Addresses never handed out, or
    // already freed, are refused and left untouched.
    void Del(const OffloadCleanInTy* record);

    // One pass over every bucket, pausing between buckets as the thread does.
    void RunPass();
    // Records held right now (tests).
    size_t HeldCount() const;

private:
    struct Entry {
        OffloadCleanInTy* record;
        void* buffer;
        uint32_t size;
        uint32_t passes;
        bool cleanFlag;
    };
    struct PassCount {
        uint32_t total = 0;
        uint32_t cleaned = 0;
    };

    static void Free(const Entry& entry);
    static void SetClean(Entry& entry);
    void LoopDeal();
    void VisitBucket(uint32_t index, PassCount& count);
    // Statistics line, then the bucket counter starts again when it passed the end.
    void PrintCleanInfo(const PassCount& count);
    void PauseBetweenBuckets();

    std::atomic<int32_t> counter{0};
    std::thread cleanThread;
    std::atomic<bool> running{true};
    std::array<std::unordered_map<const OffloadCleanInTy*, Entry>, kBucketCount> cleanInfoList;
    std::array<std::mutex, kBucketCount> locks;
    bool threadStarted = false;
    uint32_t idlePasses = 0;

    // Every record handed out and not yet freed, with its bucket: a release
    // finds its bucket here instead of reading memory the host names.
    // Lock order: a bucket's lock, then indexLock.
    mutable std::mutex indexLock;
    std::unordered_map<const OffloadCleanInTy*, uint32_t> held;
    // Results that wait in no bucket (no thread), by record.
    std::unordered_map<const OffloadCleanInTy*, Entry> unbucketed;

    // Wakes the thread from its pause between buckets when it is to stop.
    std::mutex stopLock;
    std::condition_variable stopCv;
};

}  // namespace jni
