// The device library is built with hidden visibility: only what is marked
// here is exported from libzok_offload_device.
#pragma once

#define ZOK_DEVICE_EXPORT __attribute__((visibility("default")))
