/*
 * Runs the queue threads of one executor and owns the image slots those threads share. AddExecutor
 * builds an ExecutorRecord whose OffloadExecutor gets the record and the shared images, then runs
 * the executor's MainLoop on a new thread named ex_N. ExecutorEndCheck reaps, on every tenth call,
 * the records whose running flag is cleared, and StopAll clears every flag, wakes and joins each
 * thread. The destructor stops all threads before ReleaseImages, so the slots outlive every queue
 * thread that may call into loaded code.
 */
#include "offload_executor_manager_lib.h"

#include <pthread.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "ffi_run.h"
#include "image_for_c.h"
#include "zok_common_config.h"
#include "zok_common_utils.h"
#include "zok_log.h"

namespace Zok::Offload::Device {

namespace {

// Numbers the queue threads of the process (ex_1, ex_2, ...); never reused.
std::atomic<int32_t> g_threadCounter{0};

// GetRealPath access mode: readable and executable.
constexpr int kReadExecute = R_OK | X_OK;

// Arguments of the Java entry: the in and the out buffer.
constexpr uint64_t kJavaEntryArgs = 2;

}  // namespace

// The slots exist from construction on, so the images pointer handed to each executor in
// AddExecutor is non-null until ReleaseImages.
OffloadExecutorManagerLib::OffloadExecutorManagerLib() : images(std::make_unique<ImageInfoTy>()) {}

OffloadExecutorManagerLib::~OffloadExecutorManagerLib()
{
    // Threads are joined first; releasing the slots while a queue thread still ran could pull
    // loaded code out from under it.
    StopAll();
    ZOK_LOG_DEBUG << "~OffloadExecutorManagerLib";
    ReleaseImages();
}

void OffloadExecutorManagerLib::ReleaseImages()
{
    if (images == nullptr) {
        return;
    }
    // Waits up to kImageUserWaitLimit (5000 ms) for the threads registered in imageUsers.
    if (!imageUsers.WaitAllEnded(kImageUserWaitLimit)) {
        // The process is ending; the slots stay for the thread still in them.
        ZOK_LOG_ERROR << "Java main function still running after " << kImageUserWaitLimit.count()
                      << " ms, image slots left in place";
        // Moved out instead of reset, so the slots are not destroyed here.
        KeepForLeftBehind(std::move(images));
        return;
    }
    // Calls still running here were already given their bounded wait when
    // their queue ended: unloading their code would crash the process.
    if (images->callsRunning.load() != 0) {
        ZOK_LOG_ERROR << "Offloaded calls still running: " << images->callsRunning.load()
                      << ", image slots left in place";
        KeepForLeftBehind(std::move(images));
        return;
    }
    images.reset();
}

ZokOffloadStatus OffloadExecutorManagerLib::AddExecutor(uint32_t deviceType, uint32_t queueId)
{
    // The cast to uint32_t also rejects negative values: -1 becomes 4294967295, which is above 64.
    int workers = ZokCommonGetNumValue(TARGET_CONFIG_THREAD_POOL_NUMS);
    if (static_cast<uint32_t>(workers) > kMaxThreadPoolNums) {
        ZOK_LOG_ERROR << "Executor thread pool num parameter config error. val=" << workers;
        return ZOK_ERROR_QUEUE_SETUP;
    }
    ZOK_LOG_INFO << "Executor thread pool num val=" << workers;
    auto record = std::make_unique<ExecutorRecord>();
    record->executor = std::make_unique<OffloadExecutor>(executorOptions);
    // The executor gets a raw pointer to its own record and to the shared images; the record stays
    // at the same address after it is moved into the list.
    record->executor->Init(QueueStartRecord{deviceType, queueId, static_cast<uint64_t>(workers), record.get(),
                                            images.get()});
    // The lambda captures the executor pointer rather than the record, which is moved into
    // executors only after the thread starts.
    OffloadExecutor* executor = record->executor.get();
    try {
        record->thread = std::thread([executor] { executor->MainLoop(); });
    } catch (const std::system_error& error) {
        ZOK_LOG_ERROR << "Failed to start executor thread, channelId=" << queueId << ", " << error.what();
        // The executor is ended before the record is destroyed on return.
        executor->End();
        return ZOK_ERROR_QUEUE_SETUP;
    }

    ZOK_LOG_DEBUG << "AddExecutor count is " << g_threadCounter.load();
    // Pre-increment makes the first name ex_1; the counter is shared by every manager in the
    // process.
    std::string name = "ex_" + std::to_string(++g_threadCounter);
    ZOK_LOG_INFO << "add executor, name=" << name << ", channelId=" << queueId;
    pthread_setname_np(record->thread.native_handle(), name.c_str());
    executors.push_back(std::move(record));
    return ZOK_SUCCESS;
}

void OffloadExecutorManagerLib::ReapEnded(bool releaseHandles)
{
    // erase returns the next element, so the iterator advances by hand only for records that are
    // kept.
    for (auto it = executors.begin(); it != executors.end();) {
        ExecutorRecord& record = **it;
        if (record.running.load()) {
            ++it;
            continue;
        }
        // Join before End, so the executor is never ended while its loop still runs.
        record.thread.join();
        record.executor->End();
        MsgManager* manager = record.executor->GetMsgManager();
        // Only ExecutorEndCheck passes true; the descriptor is released for reaped queues only
        // when asked.
        if (releaseHandles && manager != nullptr) {
            manager->Release();
        }
        it = executors.erase(it);
    }
}

ZokOffloadStatus OffloadExecutorManagerLib::ExecutorEndCheck()
{
    // With a period of 10, calls 1 to 9 return at once and the 10th reaps and restarts the count
    // at 0.
    if (++endCheckCounter < endCheckPeriod) {
        return ZOK_SUCCESS;
    }
    ReapEnded(true);
    endCheckCounter = 0;
    return ZOK_SUCCESS;
}

void OffloadExecutorManagerLib::StopAll()
{
    for (auto& record : executors) {
        // The flag is cleared before Wake so that a loop woken from a wait sees it and leaves.
        record->running.store(false);
        record->executor->Wake();
        if (record->thread.joinable()) {
            record->thread.join();
        }
        record->executor->End();
    }
    // Clearing destroys every record together with its ended executor.
    executors.clear();
}

ZokOffloadStatus OffloadExecutorManagerLib::End()
{
    StopAll();
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadExecutorManagerLib::LoadImageLibrary()
{
    LoadImageInfo info{};
    info.size = 1;
    auto image = std::make_unique<ImageForcLib>(info);
    std::string path = Common::GetZokConfigPath() + kBindingLibrarySuffix;
    std::string resolved;
    // An empty result is treated as failure: the file is missing or lacks read and execute access.
    Common::GetRealPath(path, resolved, kReadExecute);
    if (resolved.empty()) {
        ZOK_LOG_ERROR << "get image c path failed, path=" << path;
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    image->SetPath(resolved);
    ZokOffloadStatus status = image->Load();
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "load image c failed";
        return status;
    }
    // The local file skips the receive and verify cycle, so the status goes straight to
    // IMAGE_LOADED.
    image->SetLoaded();
    // The lock guards only the swap; any earlier C image is replaced.
    std::lock_guard<std::mutex> guard(images->lock);
    images->cImage = std::move(image);
    return ZOK_SUCCESS;
}

void RunJavaMethodOnThread(const std::unique_ptr<OffloadImage>& cImage, OffloadInTy* in, OffloadOutTy* out)
{
    // A missing image and a missing symbol both end at the same log line, with nothing called.
    void* entry = cImage != nullptr ? cImage->GetFunc(kDeviceOffloadEntry) : nullptr;
    if (entry == nullptr) {
        ZOK_LOG_ERROR << "get jni-device offload symbol error";
        return;
    }
    // Both buffer pointers go to FfiRun as 64-bit integers, along with the argument count and the
    // entry address.
    const uint64_t args[kJavaEntryArgs] = {reinterpret_cast<uint64_t>(in), reinterpret_cast<uint64_t>(out)};
    ZOK_LOG_DEBUG << "FfiRun argNum:" << kJavaEntryArgs << " funcPtr:" << entry << " args:"
                  << static_cast<const void*>(args);
    if (FfiRun(FfiRunArgs{kJavaEntryArgs, entry, args}) != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "FfiRun error argNum:" << kJavaEntryArgs << " funcPtr:" << entry << " args:"
                      << static_cast<const void*>(args);
        return;
    }
    ZOK_LOG_DEBUG << "FfiRun success";
}

}  // namespace Zok::Offload::Device
