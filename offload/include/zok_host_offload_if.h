/*
 * The host offload API: devices, contexts, streams, device memory, images and
 * the offloaded call. Plain C; every function returns a ZokOffloadStatus, 0
 * for success (the codes are in zok_offload_status.h, which sits beside this
 * header). There is no start or shutdown call: the first call of any function
 * starts the runtime; when that start fails, it and every later call return
 * ZOK_ERROR_LIBRARY_INIT (6001).
 *
 * Calls that take no context or stream work on the calling thread's current
 * context: the one it created last, or chose with ZokCtxSetCurrent. Calls on
 * a stream are queued and run in order; their results are seen through
 * ZokStreamSynchronize, ZokStreamSynchronizeTimeOut or ZokStreamStatus. The
 * first failure on a stream sticks: later calls on it return
 * ZOK_ERROR_DEPENDENT_OP_FAILED (1802) until it is released. A device that
 * stops answering is declared lost about 276 s after a context last heard
 * from it: a probe goes out after 120 s of silence and its sending counts as
 * traffic, so the loss comes after another 120 s and nine unanswered probes
 * 4 s apart; every call on its contexts and streams then returns
 * ZOK_ERROR_TARGET_LOST (6003). A call that waits for the device returns
 * ZOK_ERROR_LINK_FAILED (65535) when the link failed its request (the device
 * dropped the work queue, the connection broke, the daemon did not answer in
 * time, or the device refused a copy): the synchronous memory calls and
 * ZokOffloadRun without a stream, the stream and context waits,
 * ZokMemAllocAsync, ZokImageGetEntries, ZokImageGetFunction, ZokCtxCreate,
 * ZokCtxShareCreate and ZokDeviceGetVersion.
 */
#ifndef ZOK_HOST_OFFLOAD_IF_H
#define ZOK_HOST_OFFLOAD_IF_H

#include <stdint.h>

#include "zok_offload_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZOK_API __attribute__((visibility("default")))
#else
#define ZOK_API
#endif

/* A device registered with ZokDeviceAdd (or listed in "zok_user.conf"). */
typedef struct ZokDeviceObject* ZokDeviceHandle;
/* A context: one work queue served by one executor on a device. */
typedef struct ZokCtxObject* ZokCtxHandle;
/* A stream of a context. */
typedef struct ZokStreamObject* ZokStreamKey;
/* An image record of a context. */
typedef struct ZokImageObject* ZokImageHandle;
/* An address in the executor's memory on the device. */
typedef uint64_t ZokDevPtr;
/* The device address of a function of a loaded image. */
typedef uint64_t ZokFunc;

/* The only device type: a device reached over TCP/IPv4. */
#define ZOK_DEVICE_TYPE_SOCKET 1U

/* "link version :M.m.p, offload version :M.m.p"; the text lives as long as the process. */
ZOK_API ZokOffloadStatus ZokGetVersion(const char** pVersion);

/* Devices. deviceDesc is the device's dotted IPv4 address. */
ZOK_API ZokOffloadStatus ZokDeviceAdd(uint32_t deviceType, const char* deviceDesc, uint32_t descSize,
                                      ZokDeviceHandle* pDevice);
ZOK_API ZokOffloadStatus ZokDeviceGetFromIp(const char* ip, ZokDeviceHandle* pDevice);
ZOK_API ZokOffloadStatus ZokDeviceDel(uint32_t deviceType, ZokDeviceHandle device);
ZOK_API ZokOffloadStatus ZokDeviceGetNum(uint32_t* pNumDevices);
ZOK_API ZokOffloadStatus ZokDeviceGet(int32_t deviceId, ZokDeviceHandle* pDevice);
ZOK_API ZokOffloadStatus ZokDeviceGetFromDesc(uint32_t deviceType, const char* deviceDesc, uint32_t descSize,
                                              ZokDeviceHandle* pDevice);
/* Asks the device for its version; the text stays valid until the next call for that device. */
ZOK_API ZokOffloadStatus ZokDeviceGetVersion(ZokDeviceHandle device, const char** pVersion);

/* Contexts. tag names the executor to use (0: one of the context's own);
 * appName: letters, digits and '_', not starting with a digit, at most 100
 * characters. A context whose set-up the device refused is still created
 * (*pCtx is set) and must be released. */
ZOK_API ZokOffloadStatus ZokCtxShareCreate(ZokDeviceHandle device, ZokCtxHandle* pCtx, uint32_t tag,
                                           const char* appName);
/* ZokCtxShareCreate(device, pCtx, 0, "zok"). */
ZOK_API ZokOffloadStatus ZokCtxCreate(ZokDeviceHandle device, ZokCtxHandle* pCtx);
ZOK_API ZokOffloadStatus ZokCtxRelease(ZokCtxHandle ctx);
ZOK_API ZokOffloadStatus ZokCtxGetDevice(ZokDeviceHandle* pDevice);
ZOK_API ZokOffloadStatus ZokCtxGetCurrent(ZokCtxHandle* pCtx);
ZOK_API ZokOffloadStatus ZokCtxSetCurrent(ZokCtxHandle ctx);
/* Waits for every stream of the current context: 0, the first failure or 6003. */
ZOK_API ZokOffloadStatus ZokCtxSynchronize(void);

/* Streams of the current context. */
ZOK_API ZokOffloadStatus ZokStreamCreate(ZokStreamKey* pStreamKey);
ZOK_API ZokOffloadStatus ZokStreamRelease(ZokStreamKey streamKey);
/* 0 nothing pending, ZOK_STREAM_OP_QUEUED (1804), ZOK_STREAM_OP_SENT (1805). */
ZOK_API ZokOffloadStatus ZokStreamStatus(ZokStreamKey streamKey);
ZOK_API ZokOffloadStatus ZokStreamGetCtx(ZokStreamKey streamKey, ZokCtxHandle* pCtx);
ZOK_API ZokOffloadStatus ZokStreamSynchronize(ZokStreamKey streamKey);
/* ZOK_ERROR_STREAM_SYNC_TIMEOUT (1808) when the stream is still busy after the given
 * seconds (0 waits without limit); the stream goes on. */
ZOK_API ZokOffloadStatus ZokStreamSynchronizeTimeOut(ZokStreamKey streamKey, uint32_t seconds);

/* Device memory, on the current context; the calls return once the device has answered.
 * Sizes: 1..2147483647 bytes for an allocation, 1..2147418112 for a copy. */
ZOK_API ZokOffloadStatus ZokMemAlloc(uint64_t size, ZokDevPtr* pPtr);
ZOK_API ZokOffloadStatus ZokMemFree(ZokDevPtr ptr);
ZOK_API ZokOffloadStatus ZokMemcpyH2D(ZokDevPtr devPtr, const void* hostPtr, uint64_t size);
ZOK_API ZokOffloadStatus ZokMemcpyD2H(void* hostPtr, ZokDevPtr devPtr, uint64_t size);
ZOK_API ZokOffloadStatus ZokMemExchange(ZokDevPtr devDstPtr, ZokDevPtr devSrcPtr, uint64_t size);

/* The same on a stream. ZokMemAllocAsync waits up to 5 s for its stream and
 * sets *pPtr only when the allocation was answered within that time. Host
 * buffers of the copies stay alive and unchanged until the stream has finished them. */
ZOK_API ZokOffloadStatus ZokMemAllocAsync(ZokStreamKey streamKey, uint64_t size, ZokDevPtr* pPtr);
ZOK_API ZokOffloadStatus ZokMemFreeAsync(ZokStreamKey streamKey, ZokDevPtr ptr);
ZOK_API ZokOffloadStatus ZokMemcpyH2DAsync(ZokStreamKey streamKey, ZokDevPtr devPtr, const void* hostPtr,
                                           uint64_t size);
ZOK_API ZokOffloadStatus ZokMemcpyD2HAsync(ZokStreamKey streamKey, void* hostPtr, ZokDevPtr devPtr, uint64_t size);
ZOK_API ZokOffloadStatus ZokMemExchangeAsync(ZokStreamKey streamKey, ZokDevPtr devDstPtr, ZokDevPtr devSrcPtr,
                                             uint64_t size);

/* Runs func with numArgs 64-bit argument words from args: queued on the
 * stream, or, with a null stream key, on the current context and returning
 * once the device has answered. */
ZOK_API ZokOffloadStatus ZokOffloadRun(ZokStreamKey streamKey, ZokFunc func, void** args, uint64_t numArgs);

/* Images of the current context. A record is uploaded by its first
 * ZokImageGetEntries or ZokImageGetFunction; the bytes given to ZokImageLoad
 * stay alive and unchanged until then. The jar registered once per process
 * (filePath: fewer than 84 characters) travels with every upload. */
ZOK_API ZokOffloadStatus ZokImageLoad(const void* data, uint64_t dataSize, ZokImageHandle* pImage);
ZOK_API ZokOffloadStatus ZokImageGet(ZokImageHandle* pImage);
ZOK_API ZokOffloadStatus ZokJarRegister(const void* data, uint64_t size, const char* filePath);
ZOK_API ZokOffloadStatus ZokImageUnload(ZokImageHandle image);
/* Copies the first numEntries bytes of the image's entry table into entries
 * (nothing is copied when numEntries is 0 or entries is null). */
ZOK_API ZokOffloadStatus ZokImageGetEntries(ZokImageHandle image, uint64_t numEntries, void* entries);
ZOK_API ZokOffloadStatus ZokImageGetFunction(ZokImageHandle image, const char* name, ZokFunc* pFunc);

#ifdef __cplusplus
}
#endif

#endif /* ZOK_HOST_OFFLOAD_IF_H */
