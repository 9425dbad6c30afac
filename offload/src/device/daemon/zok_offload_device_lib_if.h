// The in-process form of the device service: the daemon's control server and
// the executors as threads of the calling process (a Java program that hosts
// the service). The only entry of that form.
#pragma once

#include "zok_offload_status.h"

extern "C" {

// Starts the service once per process; every later call returns the first
// call's result without doing anything, also when that was a failure.
__attribute__((visibility("default"))) ZokOffloadStatus ZokOffloadDeviceLibInit(void);
}
