// The daemon's object in a child process of its own (its libraries start
// once per process), started from a device layout with every log line at
// debug level; the test calls its steps by hand.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "../../../../communication/tests/host/host_test_support.h"
#include "daemon_test_layout.h"
#include "fake_clock.h"
#include "offload_daemon.h"
#include "zok_log.h"

namespace DaemonTest {

using InDaemonBody = std::function<void(Zok::Offload::Device::Api::V1::OffloadDaemon&, ZokTest::ChildChecks&)>;

// Runs body against a daemon initialised from layout: the failures body
// reported, "" when none.
inline std::string InDaemon(DeviceLayout& layout, const InDaemonBody& body)
{
    layout.WriteConfig();
    return ZokTest::RunIsolated([&](ZokTest::ChildChecks& check) {
        setenv("ZOK_CONFIG_PATH", layout.Conf().c_str(), 1);
        setenv("ZOK_LOG_LEVEL", "DEBUG", 1);
        check.Eq(chdir(layout.DaemonDir().c_str()), 0, "chdir");
        Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_PROCESS);
        ZokTest::FakeClock clock;
        Zok::Offload::Device::Api::V1::OffloadDaemon daemon(clock);
        check.Eq(daemon.Init(), 0, "Init");
        body(daemon, check);
        daemon.ReleaseLinkRes();
    });
}

}  // namespace DaemonTest
