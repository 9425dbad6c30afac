// The exported C API. Every function follows one frame: the once-only start
// of the runtime (6001 for good when it failed), an entry line, the argument
// checks (1003 and an "Invalid argument" line, no exit line), the look-ups of
// the current context or the stream, the work, and an exit line. The lines
// are debug lines, built only when the debug level is on.
#include "zok_host_offload_if.h"

#include <pthread.h>

#include <cstring>
#include <new>
#include <string>

#include "offload_context_table.h"
#include "offload_device.h"
#include "offload_device_manager.h"
#include "offload_host_dma.h"
#include "offload_host_op.h"
#include "offload_pipeline.h"
#include "version_record.h"
#include "zok_common_config.h"
#include "zok_common_utils.h"
#include "zok_link_host_if.h"
#include "zok_log.h"

using namespace Zok::Offload;
using namespace Zok::Offload::Host;

namespace {

// Guards InitLibrary so that it runs once per process, whatever the number of threads or calls.
pthread_once_t g_initOnce = PTHREAD_ONCE_INIT;
// The start's result, written only by InitLibrary and read after the once primitive.
ZokOffloadStatus g_initRes = ZOK_SUCCESS;

// Longest application name, and the length from which a jar path is refused.
constexpr size_t kAppNameMax = kAppNameMaxLen;
constexpr size_t kJarPathLimit = kImageNameMaxLen + 1;
// The application name of ZokCtxCreate.
const char kDefaultAppName[] = "zok";

// The text is built on the first call and lives as long as the program. Pointers from c_str, such
// as the one ZokGetVersion returns, therefore stay valid.
const std::string& GetVersionText()
{
    static const std::string text = MakeVersionText(GetVersionRecord());
    return text;
}

// Order matters. Logging starts first so that every later failure can be logged. The host
// configuration is read before the link starts. Each failure stores its status and returns, so
// none of the steps after it run. Each "(void) GetInstance" call is made only for its effect,
// reaching that instance at this step before the ones that follow.
void InitLibrary()
{
    Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_LIBRARY);
    ZOK_LOG_INFO << GetVersionText();
    if (!Zok::ZokCommonConfigInit(Zok::CONFIG_READ_HOST)) {
        ZOK_LOG_ERROR << "ZokCommonConfigInit error, please check";
        g_initRes = ZOK_ERROR_CONFIG;
        return;
    }
    (void)OffloadFailedOperationMap::GetInstance();
    int linkRes = ZokLinkHostInit();
    if (linkRes != 0) {
        ZOK_LOG_ERROR << "ZokLinkHostInit Error, res is " << linkRes;
        g_initRes = ZOK_ERROR_LINK_INIT;
        return;
    }
    // The pipeline instance is reached here, but PipelineCreate runs only after the socket devices
    // and the context table. If socket Init fails, no pipeline is created.
    OffloadPipeline& pipeline = OffloadPipeline::GetInstance();
    (void)OffloadDeviceManager::GetInstance();
    g_initRes = OffloadSocketDeviceManager::GetInstance().Init();
    if (g_initRes != ZOK_SUCCESS) {
        return;
    }
    (void)OffloadContextTable::GetInstance();
    // On this path the start's result is whatever PipelineCreate returns.
    g_initRes = pipeline.PipelineCreate();
}

ZokOffloadStatus InitLibraryOnce()
{
    // Threads that call at the same time wait until InitLibrary has finished. Later calls never
    // run it again, so a failed start is not retried.
    int once = pthread_once(&g_initOnce, InitLibrary);
    if (once == 0 && g_initRes == ZOK_SUCCESS) {
        return ZOK_SUCCESS;
    }
    // The specific cause, such as a configuration or link failure, is visible only in g_initRes in
    // this line. Callers get one status for every failure.
    ZOK_LOG_ERROR << "Failed to init library, res = " << once << ", g_initRes = " << g_initRes;
    return ZOK_ERROR_LIBRARY_INIT;
}

// How values appear in the lines: pointers and device addresses in pointer
// form, texts as their characters.
const void* Ptr(const void* value)
{
    return value;
}
const void* Ptr(uint64_t address)
{
    // A device address is shown in pointer form, so 0 appears as a null pointer.
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
}
const char* Text(const char* text)
{
    // Replaces null with "(null)", so a log line never streams a null char pointer.
    return text != nullptr ? text : "(null)";
}

OffloadContextTable& Contexts()
{
    return OffloadContextTable::GetInstance();
}

OffloadSocketDeviceManager& Sockets()
{
    return OffloadSocketDeviceManager::GetInstance();
}

// A stream of this process in use by the application. A released one waits
// in its manager's pool and is never run: refused (1806) unless `released`
// allows it.
ZokOffloadStatus GetStream(ZokStreamKey key, OffloadStream*& stream, bool released = false)
{
    if (key == nullptr) {
        ZOK_LOG_ERROR << "The streamKey is invalid";
        return ZOK_ERROR_INVALID_STREAM;
    }
    // A stream key is the stream's own address, as ZokStreamCreate hands it out.
    auto* found = reinterpret_cast<OffloadStream*>(key);
    // IsLive is checked first, so IsValid and slotIndex are read only from an address known to be
    // a live stream. A negative slot index marks a stream that was released into the pool.
    if (!OffloadStream::IsLive(found) || !found->IsValid() || (!released && found->slotIndex.load() < 0)) {
        ZOK_LOG_ERROR << "The stream is invalid";
        stream = nullptr;
        return ZOK_ERROR_INVALID_STREAM;
    }
    // On a lost context the output is not written; callers start it as null.
    if (found->GetCtx()->IsLost()) {
        ZOK_LOG_ERROR << "Connection to target device is lost.";
        return ZOK_ERROR_TARGET_LOST;
    }
    stream = found;
    return ZOK_SUCCESS;
}

// The current context of the calling thread, or the look-up's status.
ZokOffloadStatus Current(OffloadContext*& context)
{
    // Fails with the table's status when the thread has no usable current context, for example
    // when that context is lost.
    return Contexts().CtxGetCurrent(context);
}

// The lines of an exported function carry its name, also those written in
// the frame's lambdas.
#define API_LOG_DEBUG ZOK_LOG_AS(ZOK_SERVICE_LOG_ID, ::Logging::LOG_DEBUG, apiName)
// Both macros use the name `apiName`, which the frame's lambda receives. A nested lambda captures
// it by reference, so its lines carry the exported function's name. Code outside a frame, such as
// GetStream, writes under its own name instead.
#define API_LOG_ERROR ZOK_LOG_AS(ZOK_SERVICE_LOG_ID, ::Logging::LOG_ERROR, apiName)

// The frame of an exported function named apiName: the body runs only once
// the runtime has started. Memory that runs out on the call's path ends the
// call with 1001; the exception never crosses the C boundary.
template <typename Body>
ZokOffloadStatus Api(const char* apiName, Body&& body)
{
    // A failed start returns before the body, so no entry line is written.
    ZokOffloadStatus started = InitLibraryOnce();
    if (started != ZOK_SUCCESS) {
        return started;
    }
    try {
        return body(apiName);
    } catch (const std::bad_alloc&) {
        API_LOG_ERROR << "Out of memory, res = " << ZOK_ERROR_ALLOC;
        return ZOK_ERROR_ALLOC;
    }
}

// The work of a call on the current context, after its look-up.
template <typename Work>
ZokOffloadStatus OnCurrent(Work&& work)
{
    OffloadContext* context = nullptr;
    ZokOffloadStatus found = Current(context);
    // The work runs only on a context that was found; otherwise the look-up's status is returned
    // unchanged.
    return found != ZOK_SUCCESS ? found : work(*context);
}

// The work of a call on a stream, after its look-up.
template <typename Work>
ZokOffloadStatus OnStream(ZokStreamKey key, Work&& work)
{
    OffloadStream* stream = nullptr;
    ZokOffloadStatus found = GetStream(key, stream);
    // Uses GetStream's default, so a released stream is refused here.
    return found != ZOK_SUCCESS ? found : work(*stream);
}

// A copy between a host buffer and device memory that the wire carries.
bool CopyArgsValid(ZokDevPtr devPtr, const void* hostPtr, uint64_t size)
{
    // Rejects a null host buffer, a zero address, a size of 0 and any size above kMaxCopyLength.
    return hostPtr != nullptr && size != 0 && devPtr != 0 && size <= kMaxCopyLength;
}

bool ExchangeArgsValid(ZokDevPtr devDstPtr, ZokDevPtr devSrcPtr, uint64_t size)
{
    // A copy between two device addresses needs both addresses to be nonzero and a size that is
    // not 0.
    return devSrcPtr != 0 && size != 0 && devDstPtr != 0;
}

bool AllocArgsValid(uint64_t size, const ZokDevPtr* pPtr)
{
    // A size of 0 fails, which produces the "Invalid argument: size = 0" line.
    return size != 0 && size <= kMaxAllocSize && pPtr != nullptr;
}

bool ValidAppName(const char* appName)
{
    // A name of exactly kAppNameMax characters is allowed. The null check comes first, so strlen
    // never sees a null pointer.
    return appName != nullptr && std::strlen(appName) <= kAppNameMax;
}

}  // namespace

extern "C" {

ZokOffloadStatus ZokGetVersion(const char** pVersion)
{
    // Each exported function passes its own __func__, so its lines carry its name.
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokGetVersion, pVersion = " << Ptr(pVersion);
        if (pVersion == nullptr) {
            API_LOG_ERROR << "Invalid argument: pVersion = " << Ptr(pVersion);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        *pVersion = GetVersionText().c_str();
        API_LOG_DEBUG << "Return ZokGetVersion, pVersion = " << Ptr(pVersion) << ", *pVersion = " << *pVersion;
        return ZOK_SUCCESS;
    });
}

ZokOffloadStatus ZokDeviceAdd(uint32_t deviceType, const char* deviceDesc, uint32_t descSize,
                              ZokDeviceHandle* pDevice)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokDeviceAdd, deviceType = " << deviceType << ", deviceDesc = " << Text(deviceDesc)
                      << ", descSize = " << descSize << ", pDevice = " << Ptr(pDevice);
        // The type is checked before the pointers, so a bad type with null arguments reports
        // ZOK_ERROR_DEVICE_TYPE.
        if (deviceType > ZOK_DEVICE_TYPE_SOCKET) {
            API_LOG_ERROR << "Invalid device type: deviceType = " << deviceType;
            return ZOK_ERROR_DEVICE_TYPE;
        }
        if (deviceDesc == nullptr || pDevice == nullptr) {
            API_LOG_ERROR << "Invalid argument: deviceDesc = " << Text(deviceDesc) << ", pDevice = " << Ptr(pDevice);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        const void* handle = nullptr;
        ZokOffloadStatus res =
            OffloadDeviceManager::GetTypeManager(deviceType).Add(DeviceDescTy{deviceDesc, descSize}, &handle);
        // The output is written only on success. The exit line still reads *pDevice, which on
        // failure shows the caller's earlier value.
        if (res == ZOK_SUCCESS) {
            *pDevice = static_cast<ZokDeviceHandle>(const_cast<void*>(handle));
        }
        API_LOG_DEBUG << "Return ZokDeviceAdd, pDevice = " << Ptr(pDevice) << ", res = " << res
                      << ", *pDevice = " << Ptr(*pDevice);
        return res;
    });
}

ZokOffloadStatus ZokDeviceGetFromIp(const char* ip, ZokDeviceHandle* pDevice)
{
    // Has no frame of its own, so all of its lines carry the name ZokDeviceAdd. The description
    // size passed on is 0.
    return ZokDeviceAdd(ZOK_DEVICE_TYPE_SOCKET, ip, 0, pDevice);
}

ZokOffloadStatus ZokDeviceDel(uint32_t deviceType, ZokDeviceHandle device)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokDeviceDel, deviceType = " << deviceType << ", device = " << Ptr(device);
        if (deviceType > ZOK_DEVICE_TYPE_SOCKET) {
            API_LOG_ERROR << "Invalid device type: deviceType = " << deviceType;
            return ZOK_ERROR_DEVICE_TYPE;
        }
        if (device == nullptr) {
            API_LOG_ERROR << "Invalid argument: device = " << Ptr(device);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        // Deleting an already deleted device returns the type manager's status; the tests show
        // ZOK_ERROR_DEVICE_DESTROYED.
        ZokOffloadStatus res = OffloadDeviceManager::GetTypeManager(deviceType).Del(device);
        API_LOG_DEBUG << "Return ZokDeviceDel, device = " << Ptr(device) << ", res = " << res;
        return res;
    });
}

ZokOffloadStatus ZokDeviceGetNum(uint32_t* pNumDevices)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokDeviceGetNum, pNumDevices = " << Ptr(pNumDevices);
        if (pNumDevices == nullptr) {
            API_LOG_ERROR << "Invalid argument: pNumDevices = " << Ptr(pNumDevices);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        *pNumDevices = Sockets().GetDeviceNum();
        API_LOG_DEBUG << "Return ZokDeviceGetNum, pNumDevices = " << Ptr(pNumDevices) << ", res = " << ZOK_SUCCESS
                      << ", *pNumDevices = " << *pNumDevices;
        return ZOK_SUCCESS;
    });
}

ZokOffloadStatus ZokDeviceGet(int32_t deviceId, ZokDeviceHandle* pDevice)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokDeviceGet, deviceId = " << deviceId << ", pDevice = " << Ptr(pDevice);
        if (deviceId < 0 || pDevice == nullptr) {
            API_LOG_ERROR << "Invalid argument: deviceId = " << deviceId << ", pDevice = " << Ptr(pDevice);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        OffloadDevice* device = nullptr;
        // Looks the id up in the device manager itself, not in one of its type managers.
        ZokOffloadStatus res = OffloadDeviceManager::GetInstance().GetDevice(deviceId, device);
        if (res == ZOK_SUCCESS) {
            *pDevice = reinterpret_cast<ZokDeviceHandle>(device);
        }
        API_LOG_DEBUG << "Return ZokDeviceGet, pDevice = " << Ptr(pDevice) << ", *pDevice = " << Ptr(*pDevice);
        return res;
    });
}

ZokOffloadStatus ZokDeviceGetFromDesc(uint32_t deviceType, const char* deviceDesc, uint32_t descSize,
                                      ZokDeviceHandle* pDevice)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokDeviceGetFromDesc, deviceType = " << deviceType
                      << ", deviceDesc = " << Text(deviceDesc) << ", descSize = " << descSize
                      << ", pDevice = " << Ptr(pDevice);
        // The order here is the reverse of ZokDeviceAdd. A call that has both faults reports
        // ZOK_ERROR_INVALID_ARGUMENT.
        if (deviceDesc == nullptr || pDevice == nullptr) {
            API_LOG_ERROR << "Invalid argument: deviceDesc = " << Text(deviceDesc) << ", pDevice = " << Ptr(pDevice);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        if (deviceType > ZOK_DEVICE_TYPE_SOCKET) {
            API_LOG_ERROR << "Invalid device type: deviceType = " << deviceType;
            return ZOK_ERROR_DEVICE_TYPE;
        }
        OffloadDevice* device = nullptr;
        ZokOffloadStatus res = OffloadDeviceManager::GetTypeManager(deviceType)
                                   .GetDeviceFromDesc(DeviceDescTy{deviceDesc, descSize}, device);
        if (res == ZOK_SUCCESS) {
            *pDevice = reinterpret_cast<ZokDeviceHandle>(device);
        }
        API_LOG_DEBUG << "Return ZokDeviceGetFromDesc, pDevice = " << Ptr(pDevice) << ", res = " << res
                      << ", *pDevice = " << Ptr(*pDevice);
        return res;
    });
}

ZokOffloadStatus ZokDeviceGetVersion(ZokDeviceHandle device, const char** pVersion)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokDeviceGetVersion, device = " << Ptr(device) << ", pVersion = " << Ptr(pVersion);
        if (device == nullptr || pVersion == nullptr) {
            API_LOG_ERROR << "Invalid argument: device = " << Ptr(device) << ", pVersion = " << Ptr(pVersion);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        // A null holder means the socket manager does not know the handle.
        const DeviceHolder& holder = Sockets().GetDevice(device);
        if (holder == nullptr) {
            API_LOG_ERROR << "Failed to get device version. Device not found, device = " << Ptr(device);
            return ZOK_ERROR_DEVICE_NOT_FOUND;
        }
        // The version is fetched first. Only on success is *pVersion pointed at the holder's text.
        ZokOffloadStatus res = holder->GetDeviceVersion();
        if (res != ZOK_SUCCESS) {
            return res;
        }
        *pVersion = holder->GetDeviceVersionText().c_str();
        API_LOG_DEBUG << "Return ZokDeviceGetVersion, pVersion = " << Ptr(pVersion) << ", version = " << *pVersion;
        return ZOK_SUCCESS;
    });
}

ZokOffloadStatus ZokCtxShareCreate(ZokDeviceHandle device, ZokCtxHandle* pCtx, uint32_t tag, const char* appName)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokCtxShareCreate, device = " << Ptr(device) << ", pCtx = " << Ptr(pCtx)
                      << ", tag = " << tag;
        if (pCtx == nullptr) {
            API_LOG_ERROR << "Invalid argument: pCtx = " << Ptr(pCtx);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        // The length check runs before CheckAppName, so CheckAppName only ever sees a non-null
        // name within the length limit.
        if (!ValidAppName(appName)) {
            API_LOG_ERROR << "Invalid argument: appName";
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        if (!Zok::Common::CheckAppName(appName)) {
            API_LOG_ERROR << "app name is illegal:" << appName;
            return ZOK_ERROR_APP_NAME;
        }
        const DeviceHolder& holder = Sockets().GetDevice(device);
        if (holder == nullptr) {
            API_LOG_ERROR << "Failed to get device version. Device not found, device = " << Ptr(device);
            return ZOK_ERROR_DEVICE_NOT_FOUND;
        }
        OffloadContext* context = nullptr;
        ZokOffloadStatus res = Contexts().CtxCreate(holder, &context, tag, appName);
        // The output is written whenever a context came back, even if the status is not success.
        if (context != nullptr) {
            *pCtx = reinterpret_cast<ZokCtxHandle>(context);
        }
        API_LOG_DEBUG << "Return ZokCtxShareCreate, pCtx = " << Ptr(pCtx) << ", *pCtx = " << Ptr(*pCtx)
                      << ", res = " << res;
        return res;
    });
}

ZokOffloadStatus ZokCtxCreate(ZokDeviceHandle device, ZokCtxHandle* pCtx)
{
    // Uses tag 0 and the default name, and its lines carry the name ZokCtxShareCreate.
    return ZokCtxShareCreate(device, pCtx, 0, kDefaultAppName);
}

ZokOffloadStatus ZokCtxRelease(ZokCtxHandle ctx)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokCtxRelease, ctx = " << Ptr(ctx);
        if (ctx == nullptr) {
            API_LOG_ERROR << "Invalid argument: ctx = " << Ptr(ctx);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        // Releasing a lost context succeeds, as the tests show.
        ZokOffloadStatus res = Contexts().CtxRelease(reinterpret_cast<OffloadContext*>(ctx));
        API_LOG_DEBUG << "Return ZokCtxRelease, res = " << res;
        return res;
    });
}

ZokOffloadStatus ZokCtxGetDevice(ZokDeviceHandle* pDevice)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokCtxGetDevice, pDevice = " << Ptr(pDevice);
        // The current context is looked up before pDevice is checked. With no usable context, the
        // look-up's status wins over an invalid argument.
        return OnCurrent([&](OffloadContext& context) -> ZokOffloadStatus {
            if (pDevice == nullptr) {
                API_LOG_ERROR << "Invalid argument: pDevice = " << Ptr(pDevice);
                return ZOK_ERROR_INVALID_ARGUMENT;
            }
            *pDevice = reinterpret_cast<ZokDeviceHandle>(context.GetDevice()->get());
            API_LOG_DEBUG << "Return ZokCtxGetDevice, pDevice = " << Ptr(pDevice) << ", *pDevice = " << Ptr(*pDevice)
                          << ", res = " << ZOK_SUCCESS;
            return ZOK_SUCCESS;
        });
    });
}

ZokOffloadStatus ZokCtxGetCurrent(ZokCtxHandle* pCtx)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokCtxGetCurrent, pCtx = " << Ptr(pCtx);
        // A lost context is reported as the failure it is; *pCtx is left alone.
        return OnCurrent([&](OffloadContext& context) -> ZokOffloadStatus {
            if (pCtx == nullptr) {
                API_LOG_ERROR << "Invalid argument: pCtx = " << Ptr(pCtx);
                return ZOK_ERROR_INVALID_ARGUMENT;
            }
            *pCtx = reinterpret_cast<ZokCtxHandle>(&context);
            API_LOG_DEBUG << "Return ZokCtxGetCurrent, pCtx = " << Ptr(pCtx) << ", *pCtx = " << Ptr(*pCtx)
                          << ", res = " << ZOK_SUCCESS;
            return ZOK_SUCCESS;
        });
    });
}

ZokOffloadStatus ZokCtxSetCurrent(ZokCtxHandle ctx)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokCtxSetCurrent, ctx = " << Ptr(ctx);
        if (ctx == nullptr) {
            API_LOG_ERROR << "Invalid argument: ctx = " << Ptr(ctx);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        ZokOffloadStatus res = Contexts().SetCurrent(reinterpret_cast<OffloadContext*>(ctx));
        API_LOG_DEBUG << "Return ZokCtxSetCurrent, ctx = " << Ptr(ctx) << ", res = " << res;
        return res;
    });
}

ZokOffloadStatus ZokCtxSynchronize(void)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokCtxSynchronize.";
        return OnCurrent([&](OffloadContext& context) -> ZokOffloadStatus {
            // Returns ZOK_ERROR_TARGET_LOST before this line is reached when the current context
            // is lost.
            ZokOffloadStatus res = context.CtxSynchronize();
            API_LOG_DEBUG << "Return ZokCtxSynchronize, res = " << res;
            return res;
        });
    });
}

ZokOffloadStatus ZokStreamCreate(ZokStreamKey* pStreamKey)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokStreamCreate, pStreamKey = " << Ptr(pStreamKey);
        // Unlike the context getters, the output is checked before the current context is looked
        // up.
        if (pStreamKey == nullptr) {
            API_LOG_ERROR << "Invalid argument: pStreamKey = " << Ptr(pStreamKey);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        return OnCurrent([&](OffloadContext& context) -> ZokOffloadStatus {
            OffloadStream* stream = nullptr;
            // The new stream belongs to the current context's stream manager. Its address becomes
            // the key that GetStream turns back into the stream.
            ZokOffloadStatus res = context.Streams().NewStream(stream);
            if (res == ZOK_SUCCESS) {
                *pStreamKey = reinterpret_cast<ZokStreamKey>(stream);
            }
            API_LOG_DEBUG << "Return ZokStreamCreate, pStreamKey = " << Ptr(pStreamKey) << ", res = " << res;
            return res;
        });
    });
}

ZokOffloadStatus ZokStreamRelease(ZokStreamKey streamKey)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokStreamRelease, streamKey = " << Ptr(streamKey);
        // A stream released before is found here and refused by its manager (1803).
        OffloadStream* stream = nullptr;
        // Passing true lets a stream already released reach DelStream. A lost context still stops
        // the call here with its own status.
        ZokOffloadStatus found = GetStream(streamKey, stream, true);
        if (found != ZOK_SUCCESS) {
            return found;
        }
        ZokOffloadStatus res = stream->GetManager()->DelStream(stream);
        API_LOG_DEBUG << "Return ZokStreamRelease, streamKey = " << Ptr(streamKey) << ", res = " << res;
        return res;
    });
}

ZokOffloadStatus ZokStreamStatus(ZokStreamKey streamKey)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokStreamStatus, streamKey = " << Ptr(streamKey);
        return OnStream(streamKey, [&](OffloadStream& stream) -> ZokOffloadStatus {
            // Reports the stream's progress without waiting for it.
            ZokOffloadStatus res = stream.QueryProgress();
            API_LOG_DEBUG << "Return ZokStreamStatus, streamKey = " << Ptr(streamKey) << ", res = " << res;
            return res;
        });
    });
}

ZokOffloadStatus ZokStreamGetCtx(ZokStreamKey streamKey, ZokCtxHandle* pCtx)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokStreamGetCtx, streamKey = " << Ptr(streamKey) << ", pCtx = " << Ptr(pCtx);
        if (pCtx == nullptr) {
            API_LOG_ERROR << "Invalid argument: pCtx = " << Ptr(pCtx);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        return OnStream(streamKey, [&](OffloadStream& stream) -> ZokOffloadStatus {
            *pCtx = reinterpret_cast<ZokCtxHandle>(stream.GetCtx());
            API_LOG_DEBUG << "Return ZokStreamGetCtx, pCtx = " << Ptr(pCtx) << ", *pCtx = " << Ptr(*pCtx)
                          << ", res = " << ZOK_SUCCESS;
            return ZOK_SUCCESS;
        });
    });
}

ZokOffloadStatus ZokStreamSynchronize(ZokStreamKey streamKey)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokStreamSynchronize, streamKey = " << Ptr(streamKey);
        return OnStream(streamKey, [&](OffloadStream& stream) -> ZokOffloadStatus {
            ZokOffloadStatus res = stream.Synchronize();
            API_LOG_DEBUG << "Return ZokStreamSynchronize, streamKey = " << Ptr(streamKey) << ", res = " << res;
            return res;
        });
    });
}

ZokOffloadStatus ZokStreamSynchronizeTimeOut(ZokStreamKey streamKey, uint32_t seconds)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokStreamSynchronizeTimeOut, streamKey = " << Ptr(streamKey)
                      << ", seconds = " << seconds;
        // The value is read as signed, so both 0 and any value from 2^31 upward take the plain
        // wait. For example, 0x80000000 becomes INT32_MIN, which is below 1.
        if (static_cast<int32_t>(seconds) < 1) {
            // The nested call runs its own frame. Its exit line carries the name
            // ZokStreamSynchronize, and no exit line of this function follows.
            return ZokStreamSynchronize(streamKey);
        }
        return OnStream(streamKey, [&](OffloadStream& stream) -> ZokOffloadStatus {
            // Limits beyond what a 32-bit millisecond count holds wait that long (about 24 days).
            constexpr uint64_t kMsPerSecond = 1000;
            // The product is computed in 64 bits and cannot wrap. For example, 3,000,000 seconds
            // gives 3,000,000,000 ms, which is clamped to 2,147,483,647.
            uint64_t limitMs = std::min<uint64_t>(seconds * kMsPerSecond, static_cast<uint64_t>(INT32_MAX));
            ZokOffloadStatus res = stream.TimeSynchronize(static_cast<int32_t>(limitMs));
            API_LOG_DEBUG << "Return ZokStreamSynchronizeTimeOut, streamKey = " << Ptr(streamKey) << ", res = " << res;
            return res;
        });
    });
}

ZokOffloadStatus ZokMemAlloc(uint64_t size, ZokDevPtr* pPtr)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokMemAlloc, size = " << size << ", pPtr = " << Ptr(pPtr);
        if (!AllocArgsValid(size, pPtr)) {
            API_LOG_ERROR << "Invalid argument: size = " << size << ", pPtr = " << Ptr(pPtr);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        return OnCurrent([&](OffloadContext& context) -> ZokOffloadStatus {
            // The result is written through pPtr; a device answer of 0 is returned as the
            // allocation failure the tests expect.
            ZokOffloadStatus res = context.Streams().MemAllocSync(size, *pPtr);
            API_LOG_DEBUG << "Return ZokMemAlloc, pPtr = " << Ptr(pPtr) << ", res = " << res
                          << ", *pPtr = " << Ptr(*pPtr);
            return res;
        });
    });
}

ZokOffloadStatus ZokMemFree(ZokDevPtr ptr)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokMemFree, ptr = " << Ptr(ptr);
        if (ptr == 0) {
            API_LOG_ERROR << "Invalid argument: ptr = " << Ptr(ptr);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        return OnCurrent([&](OffloadContext& context) -> ZokOffloadStatus {
            ZokOffloadStatus res = context.Streams().MemFreeSync(ptr);
            API_LOG_DEBUG << "Return ZokMemFree, ptr = " << Ptr(ptr) << ", res = " << res;
            return res;
        });
    });
}

ZokOffloadStatus ZokMemcpyH2D(ZokDevPtr devPtr, const void* hostPtr, uint64_t size)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokMemcpyH2D, devPtr = " << Ptr(devPtr) << ", hostPtr = " << Ptr(hostPtr)
                      << ", size = " << size;
        // The order is destination and its length, then source and its length, the same order the
        // exchange calls use. The record is built before the checks but used only after them.
        MemExchangeData copy{devPtr, size, reinterpret_cast<uint64_t>(hostPtr), size};
        if (!CopyArgsValid(devPtr, hostPtr, size)) {
            API_LOG_ERROR << "Invalid argument: devPtr = " << Ptr(devPtr) << ", hostPtr = " << Ptr(hostPtr)
                          << ", size = " << size;
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        return OnCurrent([&](OffloadContext& context) -> ZokOffloadStatus {
            ZokOffloadStatus res = context.Streams().MemcpyH2DSync(copy);
            API_LOG_DEBUG << "Return ZokMemcpyH2D, devPtr = " << Ptr(devPtr) << ", hostPtr = " << Ptr(hostPtr)
                          << ", res = " << res;
            return res;
        });
    });
}

ZokOffloadStatus ZokMemcpyD2H(void* hostPtr, ZokDevPtr devPtr, uint64_t size)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokMemcpyD2H, hostPtr = " << Ptr(hostPtr) << ", devPtr = " << Ptr(devPtr)
                      << ", size = " << size;
        // The host buffer is the destination, so it comes first.
        MemExchangeData copy{reinterpret_cast<uint64_t>(hostPtr), size, devPtr, size};
        if (!CopyArgsValid(devPtr, hostPtr, size)) {
            API_LOG_ERROR << "Invalid argument: hostPtr = " << Ptr(hostPtr) << ", devPtr = " << Ptr(devPtr)
                          << ", size = " << size;
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        return OnCurrent([&](OffloadContext& context) -> ZokOffloadStatus {
            ZokOffloadStatus res = context.Streams().MemcpyD2HSync(copy);
            API_LOG_DEBUG << "Return ZokMemcpyD2H, hostPtr = " << Ptr(hostPtr) << ", devPtr = " << Ptr(devPtr)
                          << ", res = " << res;
            return res;
        });
    });
}

ZokOffloadStatus ZokMemExchange(ZokDevPtr devDstPtr, ZokDevPtr devSrcPtr, uint64_t size)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokMemExchange, devDstPtr = " << Ptr(devDstPtr) << ", devSrcPtr = " << Ptr(devSrcPtr)
                      << ", size = " << size;
        if (!ExchangeArgsValid(devDstPtr, devSrcPtr, size)) {
            API_LOG_ERROR << "Invalid argument: devDstPtr = " << Ptr(devDstPtr) << ", devSrcPtr = " << Ptr(devSrcPtr)
                          << ", size = " << size;
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        return OnCurrent([&](OffloadContext& context) -> ZokOffloadStatus {
            // The sync form goes through the current context's stream manager, while the Async
            // forms go through one stream.
            ZokOffloadStatus res = context.Streams().MemExchangeSync(MemExchangeData{devDstPtr, size, devSrcPtr, size});
            API_LOG_DEBUG << "Return ZokMemExchange, devDstPtr = " << Ptr(devDstPtr)
                          << ", devSrcPtr = " << Ptr(devSrcPtr) << ", res = " << res;
            return res;
        });
    });
}

ZokOffloadStatus ZokMemAllocAsync(ZokStreamKey streamKey, uint64_t size, ZokDevPtr* pPtr)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokMemAllocAsync, streamKey = " << Ptr(streamKey) << ", size = " << size
                      << ", pPtr = " << Ptr(pPtr);
        if (!AllocArgsValid(size, pPtr)) {
            API_LOG_ERROR << "Invalid argument: size = " << size << ", pPtr = " << Ptr(pPtr);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        return OnStream(streamKey, [&](OffloadStream& stream) -> ZokOffloadStatus {
            // The address is written before the call returns, not when the stream finishes.
            ZokOffloadStatus res = stream.MemAllocAsync(size, *pPtr);
            API_LOG_DEBUG << "Return ZokMemAllocAsync, pPtr = " << Ptr(pPtr) << ", *pPtr = " << Ptr(*pPtr)
                          << ", res = " << res;
            return res;
        });
    });
}

ZokOffloadStatus ZokMemFreeAsync(ZokStreamKey streamKey, ZokDevPtr ptr)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokMemFreeAsync, streamKey = " << Ptr(streamKey) << ", ptr = " << Ptr(ptr);
        if (ptr == 0) {
            API_LOG_ERROR << "Invalid argument: ptr = " << Ptr(ptr);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        return OnStream(streamKey, [&](OffloadStream& stream) -> ZokOffloadStatus {
            ZokOffloadStatus res = stream.MemFreeAsync(ptr);
            API_LOG_DEBUG << "Return ZokMemFreeAsync, ptr = " << Ptr(ptr) << ", res = " << res;
            return res;
        });
    });
}

ZokOffloadStatus ZokMemcpyH2DAsync(ZokStreamKey streamKey, ZokDevPtr devPtr, const void* hostPtr, uint64_t size)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokMemcpyH2DAsync, streamKey = " << Ptr(streamKey) << ", devPtr = " << Ptr(devPtr)
                      << ", hostPtr = " << Ptr(hostPtr) << ", size = " << size;
        // These are the same checks as the synchronous copy, including the kMaxCopyLength cap.
        if (!CopyArgsValid(devPtr, hostPtr, size)) {
            API_LOG_ERROR << "Invalid argument: devPtr = " << Ptr(devPtr) << ", hostPtr = " << Ptr(hostPtr)
                          << ", size = " << size;
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        return OnStream(streamKey, [&](OffloadStream& stream) -> ZokOffloadStatus {
            ZokOffloadStatus res =
                stream.MemcpyH2DAsync(MemExchangeData{devPtr, size, reinterpret_cast<uint64_t>(hostPtr), size});
            API_LOG_DEBUG << "Return ZokMemcpyH2DAsync, devPtr = " << Ptr(devPtr) << ", hostPtr = " << Ptr(hostPtr)
                          << ", res = " << res;
            return res;
        });
    });
}

ZokOffloadStatus ZokMemcpyD2HAsync(ZokStreamKey streamKey, void* hostPtr, ZokDevPtr devPtr, uint64_t size)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokMemcpyD2HAsync, hostPtr = " << Ptr(hostPtr) << ", devPtr = " << Ptr(devPtr)
                      << ", size = " << size;
        if (!CopyArgsValid(devPtr, hostPtr, size)) {
            API_LOG_ERROR << "Invalid argument: hostPtr = " << Ptr(hostPtr) << ", devPtr = " << Ptr(devPtr)
                          << ", size = " << size;
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        return OnStream(streamKey, [&](OffloadStream& stream) -> ZokOffloadStatus {
            ZokOffloadStatus res =
                stream.MemcpyD2HAsync(MemExchangeData{reinterpret_cast<uint64_t>(hostPtr), size, devPtr, size});
            API_LOG_DEBUG << "Return ZokMemcpyD2HAsync, hostPtr = " << Ptr(hostPtr) << ", devPtr = " << Ptr(devPtr)
                          << ", res = " << res;
            return res;
        });
    });
}

ZokOffloadStatus ZokMemExchangeAsync(ZokStreamKey streamKey, ZokDevPtr devDstPtr, ZokDevPtr devSrcPtr,
                                     uint64_t size)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokMemExchangeAsync, devDstPtr = " << Ptr(devDstPtr)
                      << ", devSrcPtr = " << Ptr(devSrcPtr) << ", size = " << size;
        if (!ExchangeArgsValid(devDstPtr, devSrcPtr, size)) {
            API_LOG_ERROR << "Invalid argument: devDstPtr = " << Ptr(devDstPtr) << ", devSrcPtr = " << Ptr(devSrcPtr)
                          << ", size = " << size;
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        return OnStream(streamKey, [&](OffloadStream& stream) -> ZokOffloadStatus {
            ZokOffloadStatus res = stream.MemExchangeAsync(MemExchangeData{devDstPtr, size, devSrcPtr, size});
            API_LOG_DEBUG << "Return ZokMemExchangeAsync, devDstPtr = " << Ptr(devDstPtr)
                          << ", devSrcPtr = " << Ptr(devSrcPtr) << ", res = " << res;
            return res;
        });
    });
}

ZokOffloadStatus ZokOffloadRun(ZokStreamKey streamKey, ZokFunc func, void** args, uint64_t numArgs)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokOffloadRun, streamKey = " << Ptr(streamKey) << ", func = " << Ptr(func)
                      << ", args = " << Ptr(args) << ", numArgs = " << numArgs;
        // A function value of 0 is refused. Arguments may be null only when numArgs is 0.
        if (func == 0) {
            API_LOG_ERROR << "Invalid argument: func = " << Ptr(func);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        if (numArgs > 0 && args == nullptr) {
            API_LOG_ERROR << "Invalid argument: args = " << Ptr(args) << ", numArgs = " << numArgs;
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        OffloadStream* stream = nullptr;
        OffloadContext* context = nullptr;
        // A null key runs synchronously on the current context, and any other key runs on that
        // stream. A bad key fails; the call does not fall back to the current context.
        ZokOffloadStatus found = streamKey != nullptr ? GetStream(streamKey, stream) : Current(context);
        if (found != ZOK_SUCCESS) {
            return found;
        }
        RunData* made = nullptr;
        ZokOffloadStatus res = Create(RunRequest{func, args, numArgs}, made);
        if (res != ZOK_SUCCESS) {
            return res;
        }
        // Held from right after creation, and both run paths use it only through get().
        RunDataHolder runData(made);
        // The size sent with the run is taken from the built data, not from numArgs.
        uint64_t size = GetRunDataSize(*runData);
        res = stream != nullptr ? stream->OffloadRunAsync(runData.get(), size)
                                : context->Streams().OffloadRunSync(runData.get(), size);
        API_LOG_DEBUG << "Return ZokOffloadRun, func = " << Ptr(func) << ", res = " << res;
        return res;
    });
}

ZokOffloadStatus ZokImageLoad(const void* data, uint64_t dataSize, ZokImageHandle* pImage)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokImageLoad, data = " << Ptr(data) << ", dataSize = " << dataSize
                      << ", pImage = " << Ptr(pImage);
        // Its size travels in 32 bits and its bytes as one bulk copy.
        if (dataSize == 0 || dataSize > kMaxCopyLength || pImage == nullptr || data == nullptr) {
            API_LOG_ERROR << "Invalid argument: data = " << Ptr(data) << ", dataSize = " << dataSize
                          << ", pImage = " << Ptr(pImage);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        const void* image = nullptr;
        // Makes a record in the context table without contacting the device. The upload waits for
        // the first ZokImageGetEntries or ZokImageGetFunction.
        ZokOffloadStatus res = Contexts().ImageLoad(data, dataSize, &image);
        if (res == ZOK_SUCCESS) {
            *pImage = static_cast<ZokImageHandle>(const_cast<void*>(image));
        }
        API_LOG_DEBUG << "Return ZokImageLoad, pImage = " << Ptr(pImage) << ", *pImage = " << Ptr(*pImage)
                      << ", res = " << res;
        return res;
    });
}

ZokOffloadStatus ZokImageGet(ZokImageHandle* pImage)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokImageGet, pImage = " << Ptr(pImage);
        if (pImage == nullptr) {
            API_LOG_ERROR << "Invalid argument: pImage = " << Ptr(pImage);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        const void* image = nullptr;
        // A record with no bytes comes from here. It skips ZokImageLoad's size check and, once
        // uploaded, carries only the jar.
        ZokOffloadStatus res = Contexts().ImageLoad(nullptr, 0, &image);
        if (res == ZOK_SUCCESS) {
            *pImage = static_cast<ZokImageHandle>(const_cast<void*>(image));
        }
        API_LOG_DEBUG << "Return ZokImageGet, pImage = " << Ptr(pImage) << ", *pImage = " << Ptr(*pImage)
                      << ", res = " << res;
        return res;
    });
}

ZokOffloadStatus ZokJarRegister(const void* data, uint64_t size, const char* filePath)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokJarRegister, data = " << Ptr(data) << ", size = " << size;
        // The limit is kImageNameMaxLen + 1, so a path of up to kImageNameMaxLen characters
        // passes. The data and its size are not checked here.
        if (filePath == nullptr || std::strlen(filePath) >= kJarPathLimit) {
            API_LOG_ERROR << "Invalid argument: filePath";
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        // The jar is stored in the device manager for the whole process, not per context or
        // record, and a second registration is refused.
        ZokOffloadStatus res = OffloadDeviceManager::GetInstance().SetJar(data, size, filePath);
        API_LOG_DEBUG << "Return ZokJarRegister, data = " << Ptr(data) << ", res = " << res;
        return res;
    });
}

ZokOffloadStatus ZokImageUnload(ZokImageHandle image)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokImageUnload, image = " << Ptr(image);
        if (image == nullptr) {
            API_LOG_ERROR << "Invalid argument: image = " << Ptr(image);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        API_LOG_DEBUG << "Return ZokImageUnload, image = " << Ptr(image) << ", res = " << ZOK_SUCCESS;
        return ZOK_SUCCESS;
    });
}

ZokOffloadStatus ZokImageGetEntries(ZokImageHandle image, uint64_t numEntries, void* entries)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokImageGetEntries, image = " << Ptr(image) << ", numEntries = " << numEntries
                      << ", entries = " << Ptr(entries);
        if (image == nullptr) {
            API_LOG_ERROR << "Invalid argument: image = " << Ptr(image) << ", entries = " << Ptr(entries)
                          << ", numEntries = " << numEntries;
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        // The entries buffer is passed before its count, the reverse of the exported order. A null
        // buffer with a count of 0 still causes the upload.
        ZokOffloadStatus res = Contexts().ImageGetEntries(image, entries, numEntries);
        API_LOG_DEBUG << "Return ZokImageGetEntries, image = " << Ptr(image) << ", res = " << res;
        return res;
    });
}

ZokOffloadStatus ZokImageGetFunction(ZokImageHandle image, const char* name, ZokFunc* pFunc)
{
    return Api(__func__, [&](const char* apiName) -> ZokOffloadStatus {
        API_LOG_DEBUG << "Call ZokImageGetFunction, image = " << Ptr(image) << ", name = " << Text(name)
                      << ", pFunc = " << Ptr(pFunc);
        if (name == nullptr || pFunc == nullptr) {
            API_LOG_ERROR << "Invalid argument: name = " << Text(name) << ", pFunc = " << Ptr(pFunc);
            return ZOK_ERROR_INVALID_ARGUMENT;
        }
        // The name's length comes from strlen, so the name must end with a NUL byte. On a failed
        // look-up *pFunc is left alone, and the exit line then shows the caller's earlier value.
        ZokOffloadStatus res = Contexts().ImageGetFunction(image, name, std::strlen(name), pFunc);
        API_LOG_DEBUG << "Return ZokImageGetFunction, pFunc = " << Ptr(pFunc) << ", *pFunc = " << Ptr(*pFunc)
                      << ", res = " << res;
        return res;
    });
}

}  // extern "C"
