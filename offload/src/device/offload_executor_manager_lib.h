// The queue threads of one executor and its image slots: starts a queue
// thread ("ex_" + number) for every work queue handed to the executor, reaps
// the threads whose queue ended, stops them all at the end, and puts the
// device binding library into the C image slot at start. The executor
// program's manager and the in-process device library both build on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>

#include "image_info.h"
#include "offload_executor.h"
#include "thread_group.h"

struct OffloadInTy;
struct OffloadOutTy;

namespace Zok::Offload::Device {

// Where the device binding library lives, after the configuration directory.
constexpr const char* kBindingLibrarySuffix = "/../lib/libhostbridge_device.so";
// The binding library's Java entry, jni::DeviceJNIOffload(OffloadInTy*, OffloadOutTy*).
constexpr const char* kDeviceOffloadEntry = "_ZN3jni16DeviceJNIOffloadEP11OffloadInTyP12OffloadOutTy";
// Queue threads allowed per work queue's worker pool (thread_pool_nums).
constexpr uint32_t kMaxThreadPoolNums = 64;
// Reaping of ended queue threads runs on every this many end checks.
constexpr int32_t kEndCheckPeriod = 10;
// How long the end waits for threads that use the image slots (the Java
// main function) before the slots go.
constexpr std::chrono::milliseconds kImageUserWaitLimit{5000};

class OffloadExecutorManagerLib {
public:
    OffloadExecutorManagerLib();
    // Reaps ended queue threads on every 10th call: always 0.
    virtual ZokOffloadStatus ExecutorEndCheck();
    // Stops every queue thread; the image slots go after a bounded wait for
    // the threads that use them.
    virtual ~OffloadExecutorManagerLib();
    OffloadExecutorManagerLib(const OffloadExecutorManagerLib&) = delete;
    OffloadExecutorManagerLib& operator=(const OffloadExecutorManagerLib&) = delete;
    // Stops, joins and ends every queue thread: always 0.
    virtual ZokOffloadStatus End();
    // The device binding library into the C image slot, marked loaded: 0,
    // 1003 when the file is missing or not readable and executable, or the
    // load's failure (2405).
    virtual ZokOffloadStatus LoadImageLibrary();

    // Starts a queue thread for the work queue (claiming its channel here,
    // which waits for a handed-over connection): 0, or 2401 when
    // thread_pool_nums is not within 0..64.
    ZokOffloadStatus AddExecutor(uint32_t deviceType, uint32_t queueId);

    ImageInfoTy& Images() { return *images; }
    size_t ExecutorCount() const { return executors.size(); }
    // Threads of the manager that use the image slots; waited for before
    // the slots go.
    ThreadGroup& ImageUsers() { return imageUsers; }

    // How queue threads are made (tests shorten their waits).
    OffloadExecutor::Options executorOptions;

protected:
    // Joins every queue thread whose loop ended and ends its executor; the
    // in-process library also lets the link forget the queue's descriptor.
    void ReapEnded(bool releaseHandles);
    // Stops every queue thread (the base End).
    void StopAll();
    // Drops the image slots once the threads that use them have ended,
    // waiting at most kImageUserWaitLimit; after that, or while an offloaded
    // call left behind by its queue still runs, the slots are left in place.
    void ReleaseImages();

    std::list<std::unique_ptr<ExecutorRecord>> executors;
    std::unique_ptr<ImageInfoTy> images;
    int32_t endCheckCounter = 0;
    int32_t endCheckPeriod = kEndCheckPeriod;

private:
    ThreadGroup imageUsers;
};

// Thread body: runs the binding library's Java entry in the C image with the
// two call buffers. Neither reads nor frees the buffers.
void RunJavaMethodOnThread(const std::unique_ptr<OffloadImage>& cImage, OffloadInTy* in, OffloadOutTy* out);

}  // namespace Zok::Offload::Device
