/*
 * Moves offload messages between a work queue and the link. MsgPool recycles descriptors of
 * bufferSize, growing in batches of 16, while standalone descriptors are freed when returned.
 * MsgManager registers the queue with the link in Init. Recv reads a request into a descriptor,
 * and Send answers it, retrying a full answer queue for a bounded time. A negative link error on
 * either path deletes the queue, after which Check and Recv fail. JoinPacket feeds each packet to
 * the join table and yields a standalone descriptor once a message is complete.
 */
#include "msg_manager.h"

#include <cstring>
#include <new>

#include "zok_link_target_if.h"
#include "zok_log.h"

namespace Zok::Offload::Device {

namespace {

// Driver types a queue may have.
constexpr uint32_t kMaxDeviceType = 1;
// ZokLinkFillCompletion: the channel's answer queue is full for now.
constexpr int kLinkAnswerQueueFull = -2;
// Descriptors made each time the pool is found empty.
constexpr int kPoolGrowth = 16;

// Returns null instead of throwing when allocation fails or the size exceeds the vector's limit.
// Descriptors made here start standalone; GetMsgDesc clears that flag on those taken from the
// pool, so only those go back into it.
MsgDescPtr NewDesc(uint64_t size)
{
    auto desc = std::make_unique<MsgDesc>();
    try {
        desc->buffer.resize(size);
    } catch (const std::bad_alloc&) {
        ZOK_LOG_ERROR << "alloc " << size << " size failed on CreateMsgDesc";
        return nullptr;
    } catch (const std::length_error&) {
        ZOK_LOG_ERROR << "alloc " << size << " size failed on CreateMsgDesc";
        return nullptr;
    }
    desc->capacity = size;
    desc->standalone = true;
    return desc;
}

// Logs a driver type the queue cannot have; where names the step.
bool DeviceTypeValid(uint32_t type, uint32_t id, const char* where)
{
    // Types 0 and 1 pass; any larger type is logged with the step name and refused.
    if (type <= kMaxDeviceType) {
        return true;
    }
    ZOK_LOG_ERROR << "driver device type error on " << where << ", type is " << type << ", queueId is " << id;
    return false;
}

uint32_t HeaderField(const std::vector<uint8_t>& buffer, size_t offset)
{
    uint32_t value = 0;
    // A buffer too short for the field yields 0 instead of a read past its end.
    if (buffer.size() >= offset + sizeof(value)) {
        std::memcpy(&value, buffer.data() + offset, sizeof(value));
    }
    return value;
}

}  // namespace

uint32_t MsgDesc::OpType() const
{
    return HeaderField(buffer, offsetof(OffloadOpMessage, offloadOpType));
}

uint32_t MsgDesc::MsgId() const
{
    return HeaderField(buffer, offsetof(OffloadOpMessage, msgId));
}

MsgDescPtr MsgPool::GetMsgDesc()
{
    if (descs.empty()) {
        ExpandMsgPool();
    }
    // ExpandMsgPool may add nothing when every allocation fails, and the caller then gets null.
    if (descs.empty()) {
        return nullptr;
    }
    MsgDescPtr desc = std::move(descs.front());
    descs.pop_front();
    // Every field a previous message set is reset, so a recycled descriptor carries no old answer,
    // context or length.
    desc->status = 0;
    desc->result = 0;
    desc->ctx = nullptr;
    desc->standalone = false;
    desc->valid = true;
    desc->length = 0;
    return desc;
}

void MsgPool::PutMsgDesc(MsgDescPtr& desc)
{
    if (desc == nullptr) {
        return;
    }
    // Standalone descriptors, such as those from CreateMsgDesc or JoinPacket, are freed instead of
    // pooled.
    if (desc->standalone) {
        desc.reset();
        return;
    }
    descs.push_back(std::move(desc));
}

void MsgPool::ExpandMsgPool()
{
    for (int i = 0; i < kPoolGrowth; ++i) {
        MsgDescPtr desc = NewDesc(bufferSize);
        if (desc != nullptr) {
            descs.push_back(std::move(desc));
        }
    }
}

MsgDescPtr MsgPool::CreateMsgDesc(uint64_t size)
{
    return NewDesc(size);
}

MsgManager::MsgManager(uint32_t deviceType, uint32_t queueId, Zok::Clock& clock)
    : deviceType(deviceType), queueId(queueId), joinTable(clock), clock(clock)
{
}

ZokOffloadStatus MsgManager::Init()
{
    ZOK_LOG_DEBUG << "MsgManager start init.";
    ZOK_LOG_DEBUG << "add Driver type is " << deviceType << ", queue is " << queueId;
    return AddQueue(deviceType, queueId);
}

ZokOffloadStatus MsgManager::AddQueue(uint32_t type, uint32_t id)
{
    if (!DeviceTypeValid(type, id, "AddQueue")) {
        return ZOK_ERROR_QUEUE_DEVICE_TYPE;
    }
    // After a failed init the link resources are released at once and added stays false, so
    // DelQueue later skips a second release.
    int ret = ZokLinkResInit(static_cast<int>(id));
    ZOK_LOG_DEBUG << "AddQueue Driver type is " << type << ", id is " << id << ", ZokAcclResInit res is " << ret;
    if (ret != 0) {
        ZokLinkResUninit(static_cast<int>(id));
        return ZOK_ERROR_QUEUE_SETUP;
    }
    added = true;
    return ZOK_SUCCESS;
}

ZokOffloadStatus MsgManager::End()
{
    ZOK_LOG_DEBUG << "MsgManager end.";
    ZOK_LOG_DEBUG << "delete Driver type is " << deviceType << ", queue is " << queueId;
    return DelQueue(deviceType, queueId);
}

ZokOffloadStatus MsgManager::DelQueue(uint32_t type, uint32_t id)
{
    if (!DeviceTypeValid(type, id, "DelQueue")) {
        return ZOK_ERROR_QUEUE_DEVICE_TYPE;
    }
    // added makes the release happen once, even when a Recv or Send error already deleted the
    // queue and End runs afterwards.
    if (added) {
        added = false;
        ZokLinkResUninit(static_cast<int>(id));
        ZOK_LOG_DEBUG << "DelQueue Driver type is " << type << ", id is " << id;
    }
    return ZOK_SUCCESS;
}

ZokOffloadStatus MsgManager::Check()
{
    return added ? ZOK_SUCCESS : ZOK_ERROR_MSG_MANAGER;
}

int MsgManager::Recv(MsgDescPtr& desc)
{
    // The buffer must hold kLinkMessageSize bytes, since that many are always requested from the
    // link.
    if (Check() != ZOK_SUCCESS || desc == nullptr || desc->buffer.size() < kLinkMessageSize) {
        return -1;
    }
    ZokLinkDeal(static_cast<int>(queueId));
    ZokLinkData data{desc->buffer.data(), kLinkMessageSize};
    int ret = ZokLinkRecv(static_cast<int>(queueId), data, desc->ctx);
    if (ret < 0) {
        ZOK_LOG_ERROR << "Recv error, qId = " << queueId << ", ctx = " << desc->ctx << ", res = " << ret;
        ZOK_LOG_ERROR << "delete driver because recv error, res = " << ret;
        DelQueue(deviceType, queueId);
        return ret;
    }
    // length counts payload bytes after the header. For example, with a 64-byte header, 300
    // received bytes give 236, and a reply no longer than the header gives 0.
    desc->length = ret > static_cast<int>(kOpHeaderSize) ? static_cast<uint64_t>(ret) - kOpHeaderSize : 0;
    return ret;
}

int MsgManager::FillCompletion(void* ctx, uint64_t result, uint16_t status)
{
    return ZokLinkFillCompletion(static_cast<int>(queueId), ctx, result, status);
}

int MsgManager::Send(MsgDescPtr& desc)
{
    auto status = static_cast<uint16_t>(desc->status);
    int ret = FillCompletion(desc->ctx, desc->result, status);
    // A full answer queue drains as the link writes; a host that stops
    // reading must not hold the queue thread for ever.
    for (auto waited = Zok::Clock::Duration::zero(); ret == kLinkAnswerQueueFull && waited < kAnswerRetryLimit;
         waited += kAnswerRetryPause) {
        clock.SleepFor(kAnswerRetryPause);
        ret = FillCompletion(desc->ctx, desc->result, status);
    }
    if (ret == 0) {
        return 0;
    }
    ZOK_LOG_ERROR << "Failed to ZokAcclFillCompletion, qIndex = " << queueId << ", ctx = " << desc->ctx
                  << ", result = " << desc->result << ", status = " << status << ", res = " << ret << ".";
    // The full-queue code -2 still left after the retry limit is negative too, so a host that
    // stopped reading also loses the queue; positive codes are only logged.
    if (ret < 0) {
        ZOK_LOG_ERROR << "delete driver because send error, res = " << ret;
        DelQueue(deviceType, queueId);
    }
    return ret;
}

int MsgManager::Release()
{
    ZOK_LOG_DEBUG << "release queue for lib, queue is " << queueId;
    ZokLinkExecutorDelHandle(static_cast<int>(queueId));
    return 0;
}

MsgDescPtr MsgManager::JoinPacket(MsgDescPtr& packet)
{
    std::unique_ptr<JoinedMessage> joined;
    ZokOffloadStatus status = joinTable.Receive(packet->buffer.data(), packet->length + kOpHeaderSize, joined);
    if (status != ZOK_SUCCESS) {
        // A join error hands the packet back marked invalid, with the error as its status.
        packet->valid = false;
        packet->status = static_cast<uint32_t>(status);
        return std::move(packet);
    }
    // No message yet means this packet is a part still waiting for others: its descriptor returns
    // to the pool and the caller gets null.
    if (joined == nullptr) {
        pool.PutMsgDesc(packet);
        return nullptr;
    }
    // The joined bytes become the descriptor's buffer; the answer goes to
    // the last packet's request.
    auto desc = std::make_unique<MsgDesc>();
    desc->ctx = packet->ctx;
    desc->standalone = true;
    desc->capacity = joined->capacity;
    desc->length = joined->position;
    desc->buffer = std::move(joined->bytes);
    pool.PutMsgDesc(packet);
    return desc;
}

}  // namespace Zok::Offload::Device
