// The whole device service inside a process that is already a Java process:
// the daemon's channel-0 server and the executors' queue threads, driven by
// one loop thread, "zok_manager". There is no daemon or executor process and
// nothing that exists only between them (fork, local IPC, hand-over, pid and
// control files, work directories, heartbeats between them). No image is
// transferred: the C image slot holds the device binding library and the
// Java image slot the hosting JVM's image, so Java calls run in this JVM on
// the classes of its class path.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "offload_daemon_lib.h"
#include "offload_executor_manager_lib.h"
#include "offload_loop_manager.h"

namespace Zok::Offload::Device::Api::V1 {

// Longest wait of a manager pass that received nothing, in milliseconds: a
// request ends it at once; the bound paces the reaping of ended queue
// threads (every 10th pass) and the scheduled certificate checks.
constexpr uint32_t kManagerIdleWaitMs = 100;

class OffloadDeviceLibrary : public OffloadDaemonLib,
                             public OffloadExecutorManagerLib,
                             public OffloadLoopManager {
public:
    // The process-wide service, created on first use, ended at exit.
    static OffloadDeviceLibrary& GetInstance();

    OffloadDeviceLibrary();
    // Stops and joins the loop thread, then the queue threads; drops the
    // images and ends the device link.
    ~OffloadDeviceLibrary() override;

    // The daemon part (configuration in daemon read mode, device link as
    // daemon, channel 0), then the scheduled certificate checks: 0, the
    // daemon part's code, or 1010.
    ZokOffloadStatus Init() override;
    // A new queue thread for the work queue of every InitDevice; user, tag
    // and application name play no part: 0 or 2401.
    ZokOffloadStatus CreateExecutor(std::string user, OffloadOpInitDeviceData data) override;
    // The device binding library into the C image slot and the hosting JVM's
    // image, loaded, into the Java image slot: 0, 1003 or 2405.
    ZokOffloadStatus LoadImageLibrary() override;

    // Starts "zok_manager" after Init; the image slots are filled before it,
    // so no queue ever meets them empty. 0, or 2013 when no thread started.
    ZokOffloadStatus StartManagerLoop();
    // Ends the loop at its next pass (nothing in the system calls it but the
    // destructor).
    void Stop();

private:
    // Body of "zok_manager": one channel-0 step, the reaping step and the
    // idle step per pass, until Stop. 0, or ProcessMessage's failure.
    ZokOffloadStatus ManagerLoop();

    std::unique_ptr<std::thread> managerThread;
    std::atomic<bool> stop{false};
};

}  // namespace Zok::Offload::Device::Api::V1
