/*
 * Runs the daemon of this process from start to end: it initialises the daemon, runs its main loop
 * until a stop request ends it, and then releases its link resources. ZokDaemonStop asks the same
 * instance to stop.
 */
#include "zok_device_offload_if.h"

#include <openssl/ssl.h>

#include "offload_daemon.h"
#include "zok_common_interface.h"

using Zok::Offload::Device::Api::V1::OffloadDaemon;

void ZokDaemonRoutine()
{
    OPENSSL_init_ssl(0, nullptr);
    OffloadDaemon& daemon = OffloadDaemon::GetInstance();
    if (daemon.Init() != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to init daemon, exit.";
        return;
    }
    ZOK_LOG_INFO << "The daemon is initialized successfully. MainLoop starts!";
    ZOK_AUDIT_LOG(Logging::LOG_INFO) << "[Daemon][The daemon is initialized successfully. MainLoop starts!]";
    ZokOffloadStatus ret = daemon.MainLoop();
    ZOK_LOG_INFO << "Daemon MainLoop end res : " << ret;
    ZOK_AUDIT_LOG(Logging::LOG_INFO) << "[Daemon][Daemon MainLoop end res : " << ret << "]";
    // Reached whatever status MainLoop returned, so the link resources are released even after a
    // failed loop.
    daemon.ReleaseLinkRes();
}

void ZokDaemonStop()
{
    (void)OffloadDaemon::GetInstance().Stop();
    ZOK_LOG_INFO << "zok daemon stop";
}
