/*
 * Runs the queue's own operations: Destroy raises the flag it shares with the queue's state, and
 * Heartbeat only logs.
 */
#include "offload_op_queue_exec.h"

#include "zok_log.h"

namespace Zok::Offload::Device {

ZokOffloadStatus OffloadOpDestroyExec::Run()
{
    *destroyed = true;
    ZOK_LOG_INFO << "executor , destroy is " << *destroyed << ", type is " << data->deviceType << ", queueId is "
                 << data->queueId << ", tag is " << data->tag;
    return ZOK_SUCCESS;
}

void OffloadOpDestroyExec::PrintOpInfo()
{
    ZOK_LOG_ERROR << "Operation Destroy, destroy is " << *destroyed << ", type is " << data->deviceType
                  << ", queueId is " << data->queueId << ", tag is " << data->tag;
}

ZokOffloadStatus OffloadOpHeartbeatExec::Run()
{
    ZOK_LOG_DEBUG << "heartbeat.";
    return ZOK_SUCCESS;
}

void OffloadOpHeartbeatExec::PrintOpInfo()
{
    ZOK_LOG_ERROR << "Operation heartbeat.";
}

}  // namespace Zok::Offload::Device
