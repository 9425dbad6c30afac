/*
 * Carries one Java call through the device. HostOffloadInit runs a device's set-up once, under a
 * lock shared by the whole process. HostOffloadPrepareData creates the call's stream, builds the
 * packed buffer on the host and allocates its device copy. HostOffloadRun copies the buffer over,
 * runs call entry 0, reads the out part back and waits, and HostGetResult then copies the result
 * and queues clean entry 1 on the same stream before a second wait. HostOffloadRestoreData hands
 * out the bytes and frees the call, while FreeFinishedLateCalls frees timed-out calls and first
 * hands back any result whose release was never queued.
 */
#include "host_offload.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "config_module.h"
#include "jni_run_data.h"
#include "offload_buffer.h"
#include "offload_buffer_layout.h"
#include "zok_log.h"

namespace jni {

// Also the message of the Java exception thrown when the device reports kOutLengthFailed.
const char* const kNoResultText = "length of data from the offloading side is 0, something error may have occurred.";

namespace {

// Largest jar the set-up reads.
constexpr uint64_t kMaxJarSize = 0x1f400000;
// Prefix of the name built from the jar hash when no name is configured: hash 42 gives "zok_42".
constexpr const char* kAppNamePrefix = "zok_";
// 24 bytes: after the call entry only the out part is read back, not the whole buffer.
constexpr uint64_t kOutPartSize = sizeof(OffloadOutTy);

// Waits for the call's stream within the call's time limit.
ZokOffloadStatus WaitForDevice(const HostOffload& record)
{
    // HostOffloadPrepareData refuses a negative timeout before any wait, so this cast never turns
    // one into a huge limit.
    return ZokStreamSynchronizeTimeOut(record.stream, static_cast<uint32_t>(record.timeout));
}

// Serialises the set-up of every device of the process.
std::mutex g_setUpLock;

// Closes the jar on every return path of ReadJar, early failures included.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// The jar's bytes, read whole: false after a logged failure.
bool ReadJar(const std::string& jarPath, std::string& resolvedPath, std::vector<char>& bytes)
{
    // Holds at most PATH_MAX bytes from realpath and starts zero-filled.
    char resolved[PATH_MAX + 1] = {};
    if (realpath(jarPath.c_str(), resolved) == nullptr) {
        ZOK_LOG_ERROR << "[JNI] realpath failed";
        return false;
    }
    // Kept so the caller can take the file name after the last slash.
    resolvedPath = resolved;
    UniqueFile file(std::fopen(resolved, "rb"));
    if (file == nullptr) {
        ZOK_LOG_ERROR << "[JNI] fopen error " << resolved;
        return false;
    }
    // A seek to the end followed by ftell gives the size; a failed seek gives -1, which is handled
    // like a failed ftell.
    long size = std::fseek(file.get(), 0, SEEK_END) == 0 ? std::ftell(file.get()) : -1;
    // Back to byte 0, so fread reads the file from its start.
    std::rewind(file.get());
    // A failed size query reads as a huge unsigned size.
    if (static_cast<uint64_t>(size) > kMaxJarSize) {
        ZOK_LOG_ERROR << "[JNI] ftell error, pSize = " << size;
        return false;
    }
    try {
        // For an empty file this is an empty vector, and the fread below reads nothing and
        // succeeds.
        bytes.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        ZOK_LOG_ERROR << "[JNI] malloc error";
        return false;
    }
    // A short read counts as a failure, so the caller only ever hashes and registers the whole
    // file.
    if (std::fread(bytes.data(), 1, bytes.size(), file.get()) < bytes.size()) {
        ZOK_LOG_ERROR << "[JNI] fread error";
        return false;
    }
    return true;
}

// Queues the device's release of the call's result on stream.
ZokOffloadStatus QueueClean(const HostOffload& record, ZokStreamKey stream)
{
    // Entry 1 is the clean entry. It takes the clean record's device address and a null second
    // argument, and argCount (2 by default) covers both.
    DeviceEntries entries = JniRunDataStore::GetInstance().GetEntries(record.device);
    void* args[] = {reinterpret_cast<void*>(record.cleanRecord), nullptr};
    return ZokOffloadRun(stream, entries[1], args, static_cast<uint64_t>(record.argCount));
}

// What the end of a call frees: its stream, its device buffer (released on
// the device stream without waiting) and its host buffers. False when the
// stream or the device buffer was not released.
bool ReleaseCallResources(HostOffload& record)
{
    // Each failure returns before the later steps, so the host buffers stay with the record, and
    // its destructor frees them.
    if (ZokStreamRelease(record.stream) != 0) {
        return false;
    }
    // Freed on the device's shared stream, because the call's own stream was released just above.
    ZokOffloadStatus res = ZokMemFreeAsync(JniRunDataStore::GetInstance().GetStream(record.device),
                                           record.offloadData);
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI] ZokMemFreeAsync error " << res;
        return false;
    }
    // Clears every host pointer, so the destructor's own call frees nothing a second time.
    record.FreeHostBuffers();
    return true;
}

// A call that timed out in its first wait never queued its result's
// release: when its late out part names a result, the device stream takes
// the release, so the device frees the result now rather than after its
// clean-up thread has waited for it.
void HandBackLateResult(HostOffload& record)
{
    const auto* out = reinterpret_cast<const OffloadOutTy*>(record.hostOffloadOut);
    // Skipped when any of these holds: HostGetResult already queued the release, the host buffers
    // are gone, the device never wrote a valid out part, the call failed or returned nothing
    // (length <= 0), or the result has no clean record.
    if (record.cleanRecord != 0 || out == nullptr || out->magic != kOffloadOutMagic || out->length <= 0 ||
        out->clean == 0) {
        return;
    }
    // Stored so QueueClean passes it, and so a second pass over this record skips it.
    record.cleanRecord = out->clean;
    // Queued on the device's shared stream, since the caller releases the call's own stream right
    // after this.
    ZokOffloadStatus res = QueueClean(record, JniRunDataStore::GetInstance().GetStream(record.device));
    if (res != 0) {
        // A failed queue is only logged; the caller still frees the record.
        ZOK_LOG_ERROR << "[JNI] late result clean ZokOffloadRun error " << res;
    }
}

}  // namespace

void HostOffload::FreeHostBuffers()
{
    // free ignores null, so a second call after the buffers are gone does nothing.
    std::free(hostOffloadMemory);
    std::free(resultFromDevice);
    hostOffloadMemory = nullptr;
    // In and out point into hostOffloadMemory: they are only cleared, never freed on their own.
    hostOffloadIn = nullptr;
    hostOffloadOut = nullptr;
    resultFromDevice = nullptr;
}

int64_t HostOffloadInit(HostOffload& record)
{
    // The lock covers both the check and the whole set-up. A second thread for the same device
    // waits here, then finds the device in the set and returns 0.
    std::lock_guard<std::mutex> guard(g_setUpLock);
    if (ConfigModule::GetInstance().IsInDeviceAndAdd(record.device)) {
        // Here 0 means "already set up", not a hash; the caller treats only negative values as
        // failure.
        return 0;
    }
    ZOK_LOG_DEBUG << "[JNI] do HostOffloadInitGlobal";
    return HostOffloadInitGlobal(record, ConfigModule::GetInstance().GetJarPath());
}

int64_t HostOffloadInitGlobal(HostOffload& record, const std::string& jarPath)
{
    // Without a jar the hash stays 0, so the default name is "zok_0" unless a name was configured.
    uint32_t hash = 0;
    bool hasJar = !jarPath.empty();
    if (hasJar) {
        std::string resolved;
        std::vector<char> bytes;
        if (!ReadJar(jarPath, resolved, bytes)) {
            return -1;
        }
        // Takes the text after the last slash. With no slash, rfind gives npos, npos + 1 wraps to
        // 0, and the whole path is taken.
        std::string fileName = resolved.substr(resolved.rfind('/') + 1);
        // A jar registered before stays (1213): the process has one jar.
        (void)ZokJarRegister(bytes.data(), bytes.size(), fileName.c_str());
        hash = BKDRHash(bytes.data(), bytes.size());
    }
    // The hash is widened to int64_t, so every uint32_t value, 0 included, stays non-negative and
    // apart from -1.
    return HostOffloadInit(record, hash, hasJar) != 0 ? -1 : static_cast<int64_t>(hash);
}

ZokOffloadStatus HostOffloadInit(HostOffload& record, uint32_t hash, bool hasJar)
{
    JniRunDataStore& store = JniRunDataStore::GetInstance();
    ZokDeviceHandle device = record.device;
    // A device already marked inited is left alone, and the repeated set-up counts as success.
    if (store.GetInited(device)) {
        ZOK_LOG_WARN << "[JNI] Host Offload has inited";
        return 0;
    }
    std::string name = ConfigModule::GetInstance().GetAppName();
    // The context tag is the jar hash by default or the hash of the configured name, so tag and
    // name always come from the same source.
    uint32_t tag = hash;
    if (name.empty()) {
        name = kAppNamePrefix + std::to_string(hash);
    } else {
        tag = BKDRHash(name.c_str());
    }
    // Clears any entry addresses held for the device before LoadImage runs below.
    if (store.HasEntries(device)) {
        store.ResetEntries(device);
    }
    // Context and stream are each created only when the store has none, so a later set-up reuses
    // whatever an earlier attempt made.
    if (store.GetContext(device) == ZokCtxHandle{}) {
        ZokCtxHandle ctx{};
        ZokOffloadStatus res = ZokCtxShareCreate(device, &ctx, tag, name.c_str());
        if (res != 0) {
            ZOK_LOG_ERROR << "[JNI] ZokCtxShareCreate failed " << res;
            return res;
        }
        store.SetContext(device, ctx);
        store.ReleaseAtExit();
    }
    // Made current before ZokStreamCreate, which takes no context argument.
    ZokOffloadStatus res = ZokCtxSetCurrent(store.GetContext(device));
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI] ZokCtxSetCurrent failed " << res;
        return res;
    }
    if (store.GetStream(device) == ZokStreamKey{}) {
        ZokStreamKey stream{};
        res = ZokStreamCreate(&stream);
        if (res != 0) {
            ZOK_LOG_ERROR << "[JNI] ZokStreamCreate failed res " << res;
            return res;
        }
        store.SetStream(device, stream);
    }
    // LoadImage's own status is replaced by ZOK_ERROR_LIBRARY_INIT, and the device stays not
    // inited.
    if (store.LoadImage(device, hasJar) != 0) {
        ZOK_LOG_ERROR << "[JNI] device " << static_cast<const void*>(device) << " load image fail!";
        return ZOK_ERROR_LIBRARY_INIT;
    }
    store.SetInited(device, true);
    ZOK_LOG_DEBUG << "[JNI] device Init success!";
    return 0;
}

ZokOffloadStatus HostOffloadPrepareData(HostOffload& record, const char* text1, int32_t len1, const char* text2,
                                        int32_t len2, const void* argBytes, int64_t argSize)
{
    // argSize comes from GetDirectBufferCapacity, which returns -1 for an object that is not a
    // direct buffer. It is refused before any stream exists.
    if (argSize < 0 || argSize > INT32_MAX) {
        ZOK_LOG_ERROR << "argCharLen error:" << argSize;
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    // Checked here, before any wait, so WaitForDevice never gets a negative limit.
    if (record.timeout < 0) {
        ZOK_LOG_ERROR << "[JNI] timeoutSeconds error:" << record.timeout;
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    // The device's context is made current before the call's stream is created in it.
    ZokOffloadStatus res = ZokCtxSetCurrent(JniRunDataStore::GetInstance().GetContext(record.device));
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI] ZokCtxSetCurrent failed " << res;
        return res;
    }
    // Each call gets a new stream, so its copies, run and waits are ordered only among themselves.
    res = ZokStreamCreate(&record.stream);
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI] ZokStreamCreate failed " << res;
        return res;
    }
    int32_t inLen = 0;
    int32_t total = 0;
    // Example: len1 3, len2 4 and 10 argument bytes give inLen 3+1+4+1+10 = 19, so the out part
    // starts at 35 and total is 59.
    if (!OffloadBufferSizes(len1, len2, argSize, inLen, total)) {
        record.offloadTotalLen = 0;
        // The logged figure is computed in 64 bits, so it cannot overflow itself.
        ZOK_LOG_ERROR << "argTotalLen error:" << (int64_t{len1} + len2 + 2 + argSize);
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    record.argTotalLen = inLen;
    record.offloadTotalLen = total;
    // The host copy is filled before the device allocation, so a failed layout costs no device
    // memory.
    if (!MallocData(record, len1, len2, static_cast<int32_t>(argSize), text1, text2, argBytes)) {
        ZOK_LOG_ERROR << "[JNI] host  malloc error";
        return ZOK_ERROR_ALLOC;
    }
    res = ZokMemAlloc(static_cast<uint64_t>(total), &record.offloadData);
    // A zero device address counts as a failure even when the status is 0, and is reported as
    // ZOK_ERROR_ALLOC.
    if (res != 0 || record.offloadData == ZokDevPtr{}) {
        ZOK_LOG_ERROR << "[JNI] ZokMemAllocAsync failed :" << res << "or offloadData is nullptr";
        return res != 0 ? res : ZOK_ERROR_ALLOC;
    }
    return 0;
}

bool MallocData(HostOffload& record, int32_t len1, int32_t len2, int32_t argsLen, const char* text1,
                const char* text2, const void* argBytes)
{
    // One host block holds the whole buffer, out part included, so the read-back lands inside it.
    record.hostOffloadMemory = static_cast<char*>(std::malloc(static_cast<size_t>(record.offloadTotalLen)));
    if (record.hostOffloadMemory == nullptr) {
        ZOK_LOG_ERROR << "hostOffloadMemory malloc error";
        return false;
    }
    int32_t outOffset = 0;
    if (!LayOutOffloadBuffer(record.hostOffloadMemory, record.offloadTotalLen, text1, len1, text2, len2, argBytes,
                             argsLen, outOffset)) {
        ZOK_LOG_ERROR << "[JNI] memcpy_s error, offloadTotalLen=" << record.offloadTotalLen << ", offset=" << outOffset
                      << ", argCharLen=" << argsLen << ", argChar=" << argBytes;
        return false;
    }
    record.hostOffloadIn = record.hostOffloadMemory;
    record.outOffset = outOffset;
    // The out part is in general unaligned, so it is read only through the packed record.
    record.hostOffloadOut = record.hostOffloadMemory + outOffset;
    return true;
}

ZokOffloadStatus HostOffloadRun(HostOffload& record)
{
    // The same offset as in the host copy, e.g. 35 for the buffer traced in
    // HostOffloadPrepareData.
    ZokDevPtr outPart = record.offloadData + static_cast<uint64_t>(record.outOffset);
    // The whole buffer goes over, out part included, so the device starts from the out part the
    // host laid out.
    ZokOffloadStatus res = ZokMemcpyH2DAsync(record.stream, record.offloadData, record.hostOffloadMemory,
                                             static_cast<uint64_t>(record.offloadTotalLen));
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI] ZokMemcpyH2DAsync error " << res;
        return res;
    }
    // Entry 0 is the call entry; it receives the device addresses of the in part and the out part,
    // in that order.
    DeviceEntries entries = JniRunDataStore::GetInstance().GetEntries(record.device);
    void* args[] = {reinterpret_cast<void*>(record.offloadData), reinterpret_cast<void*>(outPart)};
    res = ZokOffloadRun(record.stream, entries[0], args, static_cast<uint64_t>(record.argCount));
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI] ZokOffloadRun error " << res;
        return res;
    }
    // Only the out part comes back, which tells how long the result is and where it lies.
    res = ZokMemcpyD2HAsync(record.stream, record.hostOffloadOut, outPart, kOutPartSize);
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI] ZokMemcpyD2HAsync error " << res;
        return res;
    }
    // All three operations are on this stream, so after this wait the host's out part is current.
    // A time-out returns here before anything reads it.
    res = WaitForDevice(record);
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI] ZokStreamSynchronizeTimeOut error " << res;
        return res;
    }
    res = HostGetResult(record);
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI] HostGetResult error " << res;
    }
    return res;
}

ZokOffloadStatus HostGetResult(HostOffload& record)
{
    const auto* out = reinterpret_cast<const OffloadOutTy*>(record.hostOffloadOut);
    // Starts at initialResultLength (-1 by default), so an out part with the wrong magic falls to
    // the < 1 check and fails.
    record.resultLength = record.initialResultLength;
    uint64_t resultAddress = 0;
    if (out->magic == kOffloadOutMagic) {
        record.resultLength = out->length;
        ZOK_LOG_DEBUG << "HostOffloadRestoreData recv len " << out->length;
        resultAddress = out->result;
    } else {
        ZOK_LOG_ERROR << "hostOffloadOut magic mismatch, magic:" << out->magic;
    }
    // Length 0 is a call with no result: there is nothing to copy and nothing to clean.
    if (record.resultLength == 0) {
        return 0;
    }
    // The device's own failure report ends the call normally; noResult then makes the native
    // throw.
    if (record.resultLength == kOutLengthFailed) {
        ZOK_LOG_ERROR << kNoResultText;
        record.noResult = true;
        return 0;
    }
    // Any other negative length, such as kOutLengthUnread from an entry that never ran, is an
    // error.
    if (record.resultLength < 1) {
        ZOK_LOG_ERROR << "addrLen " << record.resultLength << " is error";
        return ZOK_ERROR_INVALID_ARGUMENT;
    }
    record.resultFromDevice = static_cast<char*>(std::malloc(static_cast<size_t>(record.resultLength)));
    if (record.resultFromDevice == nullptr) {
        ZOK_LOG_ERROR << "resultFromDevice malloc failed";
        return ZOK_ERROR_ALLOC;
    }
    // A value of 0 means the result has no clean record, and HostOffloadResultClean then queues
    // nothing.
    record.cleanRecord = out->clean;
    // The copy is queued on the call's stream ahead of the clean, so the device frees the result
    // only after these bytes are copied.
    ZokOffloadStatus res = ZokMemcpyD2HAsync(record.stream, record.resultFromDevice, resultAddress,
                                             static_cast<uint64_t>(record.resultLength));
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI] ZokMemcpyD2HAsync failed " << res;
        std::free(record.resultFromDevice);
        record.resultFromDevice = nullptr;
        return res;
    }
    res = HostOffloadResultClean(record);
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI] HostOffloadResultClean error " << res;
        return res;
    }
    // The second wait covers both the result copy and the clean. If it times out, cleanRecord is
    // already set, so HandBackLateResult later skips this call.
    res = WaitForDevice(record);
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI] ZokStreamSynchronizeTimeOut failed " << res;
    }
    return res;
}

ZokOffloadStatus HostOffloadResultClean(HostOffload& record)
{
    if (record.cleanRecord == 0) {
        return 0;
    }
    ZokOffloadStatus res = QueueClean(record, record.stream);
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI] HostOffloadResultClean ZokOffloadRun error " << res;
    }
    return res;
}

bool HostOffloadRestoreData(HostOffload& record, std::vector<char>& bytes)
{
    bytes.clear();
    // Bytes are copied only for a real result; the resources are released either way.
    if (!record.noResult && record.resultLength > 0 && record.resultFromDevice != nullptr) {
        bytes.assign(record.resultFromDevice, record.resultFromDevice + record.resultLength);
    }
    return ReleaseCallResources(record);
}

void FreeFinishedLateCalls(ZokDeviceHandle device)
{
    // The hand-back comes first because it reads the out part from the host buffers, which the
    // release frees. The records are destroyed with the returned vector after the loop.
    for (std::unique_ptr<HostOffload>& record : JniRunDataStore::GetInstance().TakeFinishedLateCalls(device)) {
        HandBackLateResult(*record);
        (void)ReleaseCallResources(*record);
    }
}

}  // namespace jni
