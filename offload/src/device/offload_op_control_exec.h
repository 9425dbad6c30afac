// The two control operations of channel 0. Both compare the host's version
// record with the device's and answer the device's record, whatever their
// status, so a host can report the device version after a mismatch.
#pragma once

#include "offload_op_exec_base.h"
#include "version_record.h"

namespace Zok::Offload::Device {

// InitDevice: after the version checks, asks the owner (the daemon, or the
// in-process device library) to give the requesting user's application an
// executor for the work queue named in the record.
class OffloadOpInitDeviceExec : public OffloadOpExecBase {
public:
    OffloadOpInitDeviceExec(const OffloadOpInitDeviceData* data, CreateExecutorFunc createExecutor)
        : data(data), createExecutor(std::move(createExecutor))
    {
    }
    void GetResult(uint64_t& result) override;
    ZokOffloadStatus Run() override;
    void PrintOpInfo() override;

private:
    const OffloadOpInitDeviceData* data;
    CreateExecutorFunc createExecutor;
};

// GetDeviceInfo: the version check alone.
class OffloadOpGetDeviceInfoExec : public OffloadOpExecBase {
public:
    explicit OffloadOpGetDeviceInfoExec(const VersionRecord* data) : data(data) {}
    void GetResult(uint64_t& value) override { value = result; }
    ZokOffloadStatus Run() override;
    void PrintOpInfo() override;

private:
    const VersionRecord* data;
    uint64_t result = 0;
};

// "link version :1.3.0, offload version :1.3.0": the line both device
// programs log and operation failures print.
std::string FormatVersionLogLine(const VersionRecord& version);
// "offload version :1.3.0\nlink version :1.3.0": what "--version" prints.
std::string FormatVersionText(const VersionRecord& version);

}  // namespace Zok::Offload::Device
