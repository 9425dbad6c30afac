// The work behind one hostOffload call: the device's once-only set-up
// (context, device stream, image, entry addresses), building the offload
// buffer, running the call entry on the device, fetching its result and
// having the device free it. Everything goes through the host C API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zok_host_offload_if.h"

namespace jni {

// One call, owned by the native that runs it. Freed at the end of a
// successful call; after another failure only by a release of the device;
// after a time-out once its stream has finished with it (see
// FreeFinishedLateCalls), or by a release of the device.
struct HostOffload {
    // Arguments of the call entry: the in and out parts.
    int32_t argCount = 2;
    int32_t initialResultLength = -1;
    // Seconds each wait for the device may take, 0 without limit; a negative
    // value is refused.
    int32_t timeout = 0;
    ZokDeviceHandle device{};
    // Offset of the out part: inLen + 16.
    int32_t outOffset = 0;
    char* resultFromDevice = nullptr;
    int32_t resultLength = -1;
    // The call's own stream.
    ZokStreamKey stream{};
    // The device allocation holding the buffer.
    ZokDevPtr offloadData{};
    int32_t argTotalLen = 0;
    int32_t offloadTotalLen = 0;
    char* hostOffloadMemory = nullptr;
    char* hostOffloadIn = nullptr;
    char* hostOffloadOut = nullptr;
    // Device address of the result's clean record.
    uint64_t cleanRecord = 0;
    // The device reported that the call failed there: no result, and the
    // caller gets the exception with kNoResultText.
    bool noResult = false;

    ~HostOffload() { FreeHostBuffers(); }
    void FreeHostBuffers();
};

// What the caller sees when the device reports a failed call.
extern const char* const kNoResultText;

// Per-device set-up, once until the device is released: the application
// hash (0 or more), or -1.
int64_t HostOffloadInit(HostOffload& record);
int64_t HostOffloadInitGlobal(HostOffload& record, const std::string& jarPath);
ZokOffloadStatus HostOffloadInit(HostOffload& record, uint32_t hash, bool hasJar);

// The two strings (without their zero bytes) and the argument bytes of the
// direct buffer (argSize < 0: not a direct buffer): the call's stream, the
// host copy of the buffer and its device allocation. 0 or a status (1003 for
// a negative time-out).
ZokOffloadStatus HostOffloadPrepareData(HostOffload& record, const char* text1, int32_t len1, const char* text2,
                                        int32_t len2, const void* argBytes, int64_t argSize);
bool MallocData(HostOffload& record, int32_t len1, int32_t len2, int32_t argsLen, const char* text1,
                const char* text2, const void* argBytes);
// Copies the buffer over, runs the call entry, reads the out part back and
// fetches the result, two waits for the device at most. 0 or a status.
ZokOffloadStatus HostOffloadRun(HostOffload& record);
ZokOffloadStatus HostGetResult(HostOffload& record);
ZokOffloadStatus HostOffloadResultClean(HostOffload& record);
// Moves the result into bytes (left empty without a result), releases the
// call's stream and the device buffer; false when either release failed.
bool HostOffloadRestoreData(HostOffload& record, std::vector<char>& bytes);

// Frees the device's timed-out calls whose streams have finished with them,
// as a successful call's resources are freed; a result whose release the
// call had not yet queued is handed back to the device too. Run at every
// call to the device, so a late answer is seen at the next call.
void FreeFinishedLateCalls(ZokDeviceHandle device);

}  // namespace jni
