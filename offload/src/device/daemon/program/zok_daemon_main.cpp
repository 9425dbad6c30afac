// zok_daemon [--version]
//
// The device daemon: started by the operator in its working directory, it
// serves hosts until the control file "control/daemon.stop" appears. It exits
// with status 0 in every case.
#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "offload_op_control_exec.h"
#include "version_record.h"
#include "zok_common_interface.h"
#include "zok_device_offload_if.h"

int main(int argc, char** argv)
{
    OPENSSL_init_ssl(0, nullptr);
    // Ended executors are reaped by the system: the daemon never waits for them.
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    const Zok::Offload::VersionRecord& version = Zok::Offload::GetVersionRecord();
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", Zok::Offload::Device::FormatVersionText(version).c_str());
        return 0;
    }
    Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_PROCESS);
    ZOK_LOG_INFO << Zok::Offload::Device::FormatVersionLogLine(version);
    ZokDaemonRoutine();
    Logging::FlushAll();
    return 0;
}
