/*
 * Serves hosts' control requests on link channel 0 for the device daemon. Init runs PrepareStart
 * (receive buffer, link, daemon configuration) and then StartLink (daemon link role, channel 0),
 * stopping at the first failure. Each ProcessMessage receives at most one message into the shared
 * buffer and runs InitDevice or GetDeviceInfo through an operation executor, with requestCtx set
 * to the sender's context for just that run. It always queues a completion carrying the status,
 * and InitDevice reaches the virtual CreateExecutor, which does nothing here.
 */
#include "offload_daemon_lib.h"

#include <cstring>
#include <functional>

#include "offload_op_exec_base.h"
#include "offload_op_message.h"
#include "zok_common_interface.h"
#include "zok_link_target_if.h"

namespace Zok::Offload::Device::Api::V1 {

ZokOffloadStatus OffloadDaemonLib::Init()
{
    ZokOffloadStatus ret = PrepareStart();
    return ret == ZOK_SUCCESS ? StartLink() : ret;
}

ZokOffloadStatus OffloadDaemonLib::PrepareStart()
{
    // reset frees any earlier buffer with free, which matches this malloc.
    recvBuffer.reset(static_cast<uint8_t*>(std::malloc(kDaemonMsgSize)));
    if (recvBuffer == nullptr) {
        return ZOK_ERROR_DAEMON_RECV_BUFFER;
    }
    if (ZokLinkInit() != 0) {
        return ZOK_ERROR_DEVICE_INIT;
    }
    if (!ZokCommonConfigInit(CONFIG_READ_DAEMON)) {
        ZOK_LOG_ERROR << "ZokCommonConfigInit error, please check";
        return ZOK_ERROR_CONFIG;
    }
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadDaemonLib::StartLink()
{
    int ret = ZokLinkTargetInit(ZOK_LINK_ROLE_DAEMON);
    if (ret != 0) {
        ZOK_LOG_ERROR << "ZokLinkTargetInit error, res is " << ret;
        return ZOK_ERROR_TARGET_LINK_INIT;
    }
    linkChannel = kDaemonLinkChannel;
    ret = ZokLinkResInit(linkChannel);
    if (ret != 0) {
        ZOK_LOG_ERROR << "ZokLinkResInit error, res is " << ret;
        return ZOK_ERROR_DAEMON_CHANNEL_INIT;
    }
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadDaemonLib::CreateExecutor(std::string, OffloadOpInitDeviceData)
{
    return ZOK_SUCCESS;
}

OffloadDaemonLib::~OffloadDaemonLib()
{
    ZOK_LOG_DEBUG << "~OffloadDaemonLib";
}

void OffloadDaemonLib::ReleaseLinkRes()
{
    // A second call, or one before StartLink set the channel, does nothing.
    if (linkChannel == kNoLinkChannel) {
        return;
    }
    ZokLinkResUninit(linkChannel);
    linkChannel = kNoLinkChannel;
}

ZokOffloadStatus OffloadDaemonLib::ProcessMessage()
{
    ZokLinkData data{recvBuffer.get(), kDaemonMsgSize};
    void* context = nullptr;
    int recvRes = ZokLinkRecv(linkChannel, data, context);
    // Nothing received, or a receive error: no answer is sent and idle is left as it was.
    if (recvRes <= 0) {
        return ZOK_SUCCESS;
    }
    idle = false;
    OffloadOpMessage header{};
    std::memcpy(&header, recvBuffer.get(), sizeof(header));
    ZOK_LOG_DEBUG << "Receive message msgId = " << header.msgId << ", offloadOpType = " << header.offloadOpType
                  << ", recvRes = " << recvRes << ", ctx = " << context;
    ZokOffloadStatus status = ZOK_SUCCESS;
    uint64_t result = 0;
    if (header.offloadOpType == OFFLOAD_OP_INIT_DEVICE || header.offloadOpType == OFFLOAD_OP_GET_DEVICE_INFO) {
        // requestCtx is non-null only while a host's request runs, so CheckCreateInfo and
        // SendMessage apply the host's queue-ownership checks, while starts from control files run
        // without them.
        requestCtx = context;
        status = RunControlOperation(header.offloadOpType, result);
        requestCtx = nullptr;
    } else {
        ZOK_LOG_ERROR << "Invalid daemon operation message, offloadOpType = " << header.offloadOpType
                      << ", msgId = " << header.msgId;
        status = ZOK_ERROR_INVALID_OPERATION;
    }
    ZOK_LOG_DEBUG << "Daemon send response, msgId = " << header.msgId << ", res = " << status;
    (void)ZokLinkFillCompletion(linkChannel, context, result, static_cast<uint16_t>(status));
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadDaemonLib::RunControlOperation(uint32_t opType, uint64_t& result)
{
    std::unique_ptr<StartValBase> startValue;
    if (opType == OFFLOAD_OP_INIT_DEVICE) {
        // Dispatched virtually, so the derived service's CreateExecutor runs.
        startValue = std::make_unique<InitStartVal>(
            [this](std::string user, OffloadOpInitDeviceData data) { return CreateExecutor(std::move(user), data); });
    }
    // The payload starts kOpHeaderSize bytes into the buffer; startValue stays null for
    // GetDeviceInfo.
    std::unique_ptr<OffloadOpExecBase> exec = GetOpExec(opType, recvBuffer.get() + kOpHeaderSize, startValue);
    exec->PreRun();
    ZokOffloadStatus status = exec->Run();
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to execute operation, opType = " << opType << ", res = " << status;
        exec->PrintOpInfo();
    }
    // The result is collected even when Run failed, so the host gets whatever the executor holds.
    exec->GetResult(result);
    return status;
}

}  // namespace Zok::Offload::Device::Api::V1
