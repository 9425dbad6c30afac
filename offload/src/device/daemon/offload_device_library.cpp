#include "offload_device_library.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "image_for_java.h"
#include "zok_link_target_if.h"
#include "zok_log.h"
#include "zok_offload_device_lib_if.h"

namespace Zok::Offload::Device::Api::V1 {

namespace {

constexpr const char* kManagerThreadName = "zok_manager";
// The loop never sleeps in the idle step: an idle pass waits in the link for
// the next request instead (kManagerIdleWaitMs).
constexpr std::pair<uint32_t, uint32_t> kManagerIdleValues{kIdleThresholdMs, 0};

// The service, made on first use. It ends at exit through EndDeviceLibrary,
// or as a static when the service was never started.
std::unique_ptr<OffloadDeviceLibrary>& Holder()
{
    static std::unique_ptr<OffloadDeviceLibrary> library(new OffloadDeviceLibrary());
    return library;
}

void EndDeviceLibrary()
{
    Holder().reset();
}

ZokOffloadStatus StartDeviceLibrary()
{
    OPENSSL_init_ssl(0, nullptr);
    ZokLog::GetInstance().Init(LOG_TYPE_LIBRARY);
    OffloadDeviceLibrary& library = OffloadDeviceLibrary::GetInstance();
    ZokOffloadStatus status = library.Init();
    // The link's threads use objects that Init made, which exit destroys in
    // reverse order of making: a handler registered now ends the service
    // before any of them goes.
    std::atexit(EndDeviceLibrary);
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to init offload lib.";
        return status;
    }
    status = library.LoadImageLibrary();
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to load image";
    }
    // Channel 0 is served also when the images failed: hosts still get
    // their version answers, while the caller learns of the failure.
    ZokOffloadStatus started = library.StartManagerLoop();
    if (status != ZOK_SUCCESS) {
        return status;
    }
    if (started != ZOK_SUCCESS) {
        return started;
    }
    ZOK_LOG_INFO << "The daemon is initialized successfully. MainLoop starts!";
    return ZOK_SUCCESS;
}

}  // namespace

OffloadDeviceLibrary& OffloadDeviceLibrary::GetInstance()
{
    return *Holder();
}

OffloadDeviceLibrary::OffloadDeviceLibrary() : OffloadLoopManager(kManagerIdleValues)
{
    ZOK_LOG_DEBUG << "Init OffloadDeviceLibrary";
}

OffloadDeviceLibrary::~OffloadDeviceLibrary()
{
    ZOK_LOG_DEBUG << "~OffloadDeviceLibrary";
    Stop();
    if (managerThread != nullptr && managerThread->joinable()) {
        managerThread->join();
    }
    managerThread.reset();
    // Then everything that uses the link, and the link last: the queue
    // threads, the images (the device binding library takes its results out
    // of the link's reach when it goes), channel 0.
    (void)End();
    {
        std::lock_guard<std::mutex> guard(Images().lock);
        Images().functions.clear();
        Images().javaImage.reset();
        Images().cImage.reset();
    }
    ReleaseLinkRes();
    ZokLinkDel();
}

ZokOffloadStatus OffloadDeviceLibrary::Init()
{
    ZokOffloadStatus status = OffloadDaemonLib::Init();
    if (status != ZOK_SUCCESS) {
        return status;
    }
    status = TLSScheduledCheck(*this, CERT_CHECK_TARGET);
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to scheduled check for zok lib, res: " << status;
    }
    return status;
}

ZokOffloadStatus OffloadDeviceLibrary::CreateExecutor(std::string, OffloadOpInitDeviceData data)
{
    return AddExecutor(data.deviceType, data.queueId);
}

ZokOffloadStatus OffloadDeviceLibrary::LoadImageLibrary()
{
    ZokOffloadStatus status = OffloadExecutorManagerLib::LoadImageLibrary();
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "failed to load image";
        return status;
    }
    LoadImageInfo info{};
    info.size = 1;
    std::unique_ptr<OffloadImage> hosted = std::make_unique<ImageForJavaLib>(info);
    std::lock_guard<std::mutex> guard(Images().lock);
    Images().javaImage = std::move(hosted);
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadDeviceLibrary::StartManagerLoop()
{
    try {
        managerThread = std::make_unique<std::thread>([this] { (void)ManagerLoop(); });
    } catch (const std::system_error& error) {
        ZOK_LOG_ERROR << "Failed to start " << kManagerThreadName << ", " << error.what();
        return ZOK_ERROR_DEVICE_INIT;
    }
    pthread_setname_np(managerThread->native_handle(), kManagerThreadName);
    return ZOK_SUCCESS;
}

void OffloadDeviceLibrary::Stop()
{
    stop.store(true);
    if (linkChannel != kNoLinkChannel) {
        (void)ZokLinkRecvWake(linkChannel);
    }
}

ZokOffloadStatus OffloadDeviceLibrary::ManagerLoop()
{
    while (!stop.load()) {
        idle = true;
        ZokOffloadStatus status = ProcessMessage();
        if (status != ZOK_SUCCESS) {
            return status;
        }
        (void)ExecutorEndCheck();
        (void)LoopIdleDeal();
        if (idle) {
            (void)ZokLinkRecvWait(linkChannel, kManagerIdleWaitMs);
        }
    }
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload::Device::Api::V1

extern "C" ZokOffloadStatus ZokOffloadDeviceLibInit(void)
{
    // Once per process: concurrent first callers wait for the one that runs
    // it, and every later call gets its result, also a failure.
    static const ZokOffloadStatus result = Zok::Offload::Device::Api::V1::StartDeviceLibrary();
    return result;
}
