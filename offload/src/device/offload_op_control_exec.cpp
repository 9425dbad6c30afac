/*
 * Runs the two channel-0 control operations and turns version records into text. Both operations
 * take the device record from GetVersionRecord, pack it into the 64-bit result with
 * VersionToData64 and compare it with the host's record through CheckVersionCompatible. InitDevice
 * then calls the owner's createExecutor callback with the user name the link reports for the
 * queue.
 */
#include "offload_op_control_exec.h"

#include <sstream>

#include "zok_link_target_if.h"
#include "zok_log.h"

namespace Zok::Offload::Device {

namespace {

std::string LinkVersionText(const VersionRecord& version)
{
    std::ostringstream text;
    // The major and minor fields are widened to unsigned, so a byte-sized field prints as a
    // number, not a character.
    text << "link version :" << unsigned{version.linkMajor} << "." << unsigned{version.linkMinor} << "."
         << version.linkPatch;
    return text.str();
}

std::string OffloadVersionText(const VersionRecord& version)
{
    std::ostringstream text;
    text << "offload version :" << unsigned{version.offloadMajor} << "." << unsigned{version.offloadMinor} << "."
         << version.offloadPatch;
    return text.str();
}

}  // namespace

std::string FormatVersionLogLine(const VersionRecord& version)
{
    return LinkVersionText(version) + ", " + OffloadVersionText(version);
}

std::string FormatVersionText(const VersionRecord& version)
{
    return OffloadVersionText(version) + "\n" + LinkVersionText(version);
}

void OffloadOpInitDeviceExec::GetResult(uint64_t& result)
{
    // Answers the device record whatever status Run returned.
    result = VersionToData64(GetVersionRecord());
}

ZokOffloadStatus OffloadOpInitDeviceExec::Run()
{
    ZokOffloadStatus status = CheckVersionCompatible(data->version, GetVersionRecord());
    if (status != ZOK_SUCCESS) {
        return status;
    }
    // Without a callback the operation fails, even when the versions pass.
    if (!createExecutor) {
        return ZOK_ERROR_OP_RUN;
    }
    // The device link reports the user running this process for every channel.
    std::string user = ZokLinkGetUserName(static_cast<int>(data->queueId));
    return createExecutor(user, *data);
}

void OffloadOpInitDeviceExec::PrintOpInfo()
{
    ZOK_LOG_ERROR << "Operation InitDevice, queue = " << data->queueId << ", type is " << data->deviceType
                  << ", tag is " << data->tag << ", " << FormatVersionLogLine(data->version);
}

ZokOffloadStatus OffloadOpGetDeviceInfoExec::Run()
{
    ZOK_LOG_DEBUG << "host " << FormatVersionLogLine(*data);
    const VersionRecord& device = GetVersionRecord();
    // The result is set before the check, so a mismatch still carries the device version back.
    result = VersionToData64(device);
    return CheckVersionCompatible(*data, device);
}

void OffloadOpGetDeviceInfoExec::PrintOpInfo()
{
    ZOK_LOG_ERROR << "Operation GetDeviceInfo error";
    ZOK_LOG_ERROR << "host " << FormatVersionLogLine(*data);
    ZOK_LOG_ERROR << "device " << FormatVersionLogLine(GetVersionRecord());
}

}  // namespace Zok::Offload::Device
