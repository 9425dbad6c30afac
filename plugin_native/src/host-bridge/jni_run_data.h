// The host binding's per-device state: the shared context, the device stream,
// the two entry addresses on the device, whether the set-up completed, the
// calls in flight and whether a failed call asked for a reconnection; and the
// device binding file, read once, that set-ups upload.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host_offload.h"
#include "zok_host_offload_if.h"

namespace jni {

// Slot 0: the call entry, slot 1: the clean entry.
using DeviceEntries = std::array<ZokFunc, 2>;

class JniRunDataStore {
public:
    static JniRunDataStore& GetInstance();
    ~JniRunDataStore() = default;
    JniRunDataStore(const JniRunDataStore&) = delete;
    JniRunDataStore& operator=(const JniRunDataStore&) = delete;

    // Null / false for a device without an entry; none is created.
    ZokCtxHandle GetContext(ZokDeviceHandle device);
    void SetContext(ZokDeviceHandle device, ZokCtxHandle ctx);
    ZokStreamKey GetStream(ZokDeviceHandle device);
    void SetStream(ZokDeviceHandle device, ZokStreamKey stream);
    bool GetInited(ZokDeviceHandle device);
    void SetInited(ZokDeviceHandle device, bool inited);
    bool HasEntries(ZokDeviceHandle device);
    // Creates {0, 0} for a device without entries.
    DeviceEntries GetEntries(ZokDeviceHandle device);
    void ResetEntries(ZokDeviceHandle device);

    // A call's reference on a device. Taking one and the release check use
    // one lock, so a release never runs between a call's reconnect check and
    // its reference. False (nothing taken) while a reconnect is pending.
    bool TakeReference(ZokDeviceHandle device);
    // Drops a reference; with requestReconnect the device is marked for
    // release first. Returns the calls still in flight.
    int32_t DropReference(ZokDeviceHandle device, bool requestReconnect);
    int32_t GetRefCount(ZokDeviceHandle device);
    bool GetNeedReconnect(ZokDeviceHandle device);
    // True when a reconnect is pending and no call is in flight: the device's
    // resources may be released. count and flag tell what was found.
    bool ReleaseDue(ZokDeviceHandle device, int32_t& count, bool& flag);
    void ClearNeedReconnect(ZokDeviceHandle device);

    // Calls that timed out with operations still on their streams: each is
    // kept with everything it holds until its stream has finished with it.
    // Kept in the store, so the exit release ends their streams first.
    void KeepLateCall(std::unique_ptr<HostOffload> record);
    // Takes out the device's kept calls whose streams have nothing left to
    // send or to hear back.
    std::vector<std::unique_ptr<HostOffload>> TakeFinishedLateCalls(ZokDeviceHandle device);
    // Takes out every kept call of the device, once its context is released:
    // nothing of theirs runs any more, and the device memory went with it.
    std::vector<std::unique_ptr<HostOffload>> TakeLateCalls(ZokDeviceHandle device);

    // Once the host runtime holds a context: registers (once) the release
    // at process exit, in which every device set up at least once gets its
    // stream waited for and released, then its context. Registered after
    // the runtime made its objects, it runs before exit destroys them.
    void ReleaseAtExit();

    // Where the device binding file lies (setInitPath), and the value stored beside it.
    void SetInitPath(const std::string& path, const std::string& second);
    // Reads the device binding file into the cache: 0, or -1.
    int GetImage();
    // Gives the device its image (the device binding, and the registered jar
    // when there is one) and looks up both entries: 0 or a status.
    ZokOffloadStatus LoadImage(ZokDeviceHandle device, bool hasJar);

private:
    JniRunDataStore() = default;
    ZokOffloadStatus LookUpEntries(ZokDeviceHandle device, ZokImageHandle image);
    void ReleaseAll();

    std::vector<char> imageBuffer;
    std::unordered_map<ZokDeviceHandle, DeviceEntries> entries;
    std::unordered_map<ZokDeviceHandle, ZokCtxHandle> contexts;
    std::unordered_map<ZokDeviceHandle, bool> inited;
    std::unordered_map<ZokDeviceHandle, ZokStreamKey> streams;
    std::unordered_map<ZokDeviceHandle, int32_t> refCount;
    std::unordered_map<ZokDeviceHandle, bool> needReconnect;
    std::unordered_map<ZokDeviceHandle, std::vector<std::unique_ptr<HostOffload>>> lateCalls;
    std::mutex entriesLock;
    std::mutex contextsLock;
    std::mutex initedLock;
    std::mutex streamsLock;
    // Guards refCount and needReconnect together.
    std::mutex callStateLock;
    // Serialises reading the device binding file and the image upload.
    std::mutex imageLock;
    std::mutex lateCallsLock;
    std::mutex initPathLock;
    std::string initPath;
    // Stored by setInitPath, never read.
    std::string initPathSecond;
};

}  // namespace jni
