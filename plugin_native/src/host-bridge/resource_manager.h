// Releases a device's resources (device stream, context, set-up) once a
// failed call has asked for a reconnection and no call to the device is in
// flight any more; the next call then sets the device up from scratch.
#pragma once

#include "host_offload.h"
#include "zok_host_offload_if.h"

namespace jni::Resource {

class ResourceManager {
public:
    // A failed call: mark the device for reconnection, drop the call's
    // reference, release when due. The record is freed with the resources,
    // or left to the call's stream otherwise.
    static void DecSetAndFreeSource(ZokDeviceHandle device, ZokStreamKey stream, HostOffload* record);
    // A call that ended otherwise: drop its reference, release when due.
    static void DecAndFreeSource(ZokDeviceHandle device);
    static void FreeAllResource(ZokDeviceHandle device, ZokStreamKey stream, HostOffload* record);
};

}  // namespace jni::Resource
