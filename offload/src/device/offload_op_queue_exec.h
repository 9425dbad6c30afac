// The work queue's own operations: Destroy ends the queue after its answer,
// Heartbeat answers the host's liveness probe.
#pragma once

#include "offload_op_exec_base.h"

namespace Zok::Offload::Device {

class OffloadOpDestroyExec : public OffloadOpExecBase {
public:
    OffloadOpDestroyExec(const DestroyData* data, bool* destroyed) : data(data), destroyed(destroyed) {}
    ZokOffloadStatus Run() override;
    void PrintOpInfo() override;

private:
    const DestroyData* data;
    bool* destroyed;
};

class OffloadOpHeartbeatExec : public OffloadOpExecBase {
public:
    void GetResult(uint64_t& result) override { result = 0; }
    ZokOffloadStatus Run() override;
    void PrintOpInfo() override;
};

}  // namespace Zok::Offload::Device
