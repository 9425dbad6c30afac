// The device's server for the control operations hosts send on link channel
// 0: InitDevice and GetDeviceInfo. It starts the device link in the daemon
// role and, on each ProcessMessage, takes at most one waiting request, runs it
// through the operation executors and queues the answer. What InitDevice does
// with an executor is the derived service's CreateExecutor.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "offload_op_data.h"
#include "zok_offload_status.h"

namespace Zok::Offload::Device::Api::V1 {

// Bytes of one channel-0 message.
constexpr uint32_t kDaemonMsgSize = 256;
// Channel value while the daemon channel is not started.
constexpr int32_t kNoLinkChannel = -1;
// The daemon's control channel.
constexpr int32_t kDaemonLinkChannel = 0;

class OffloadDaemonLib {
public:
    OffloadDaemonLib() = default;
    OffloadDaemonLib(const OffloadDaemonLib&) = delete;
    OffloadDaemonLib& operator=(const OffloadDaemonLib&) = delete;

    // Start-up: receive buffer, link, configuration in daemon read mode,
    // device link as daemon, channel 0. 0, 2201, 2013, 1010, 2003 or 2202.
    virtual ZokOffloadStatus Init();
    // Makes sure an executor serves (user, data tag) and hands it the work
    // queue of data. The base does nothing and returns 0.
    virtual ZokOffloadStatus CreateExecutor(std::string user, OffloadOpInitDeviceData data);
    virtual ~OffloadDaemonLib();
    // Ends channel 0 once; later calls do nothing.
    virtual void ReleaseLinkRes();
    // One receive-and-answer step; always 0 (a failed operation reaches the
    // host in its answer).
    virtual ZokOffloadStatus ProcessMessage();

protected:
    // The two halves of Init: receive buffer, link and configuration; then
    // the device link as daemon and channel 0, from when hosts are served.
    ZokOffloadStatus PrepareStart();
    ZokOffloadStatus StartLink();

    struct FreeDeleter {
        void operator()(void* block) const { std::free(block); }
    };

    int32_t linkChannel = kNoLinkChannel;
    // One channel-0 message; every request is answered before the next receive.
    std::unique_ptr<uint8_t, FreeDeleter> recvBuffer;
    // Cleared by ProcessMessage whenever a request arrived.
    bool idle = false;
    // The context ZokLinkRecv gave out with the channel-0 message being
    // served; null outside one, so a host's request is told from the
    // service's own calls.
    void* requestCtx = nullptr;

private:
    // Runs an InitDevice or GetDeviceInfo request: its status, result in result.
    ZokOffloadStatus RunControlOperation(uint32_t opType, uint64_t& result);
};

}  // namespace Zok::Offload::Device::Api::V1
