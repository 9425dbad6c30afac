// One work queue's place on the device link: the channel claimed for the
// queue, received operation messages in pooled descriptors, the table in
// which multi-packet messages are joined, and the answers handed back. Used
// only from the queue's own thread; nothing here is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "device_export.h"
#include "multi_packet_join_table.h"
#include "offload_op_exec_base.h"
#include "offload_op_message.h"
#include "zok_clock.h"
#include "zok_offload_status.h"

namespace Zok::Offload::Device {

// One received message and, later, its answer.
struct MsgDesc {
    // The 8-byte operation header, then the operation data.
    std::vector<uint8_t> buffer;
    // Answer status; only the low 16 bits reach the host.
    uint32_t status = 0;
    // Answer value.
    uint64_t result = 0;
    // The link's request context, given back with the answer. A joined
    // message answers on its last packet's context.
    void* ctx = nullptr;
    // Freed instead of pooled when released (made by CreateMsgDesc, or a
    // joined multi-packet message).
    bool standalone = false;
    // False when only the preset status is to be answered.
    bool valid = true;
    // Operation-data bytes received.
    uint64_t length = 0;
    // Size of the data area.
    uint64_t capacity = 0;

    uint32_t OpType() const;
    uint32_t MsgId() const;
    OpData Data() { return OpData{buffer.data() + kOpHeaderSize, length}; }
};

using MsgDescPtr = std::unique_ptr<MsgDesc>;

// The free descriptors of one queue: grown 16 at a time whenever found empty,
// never shrunk, so a busy queue keeps reusing the same buffers.
class MsgPool {
public:
    // A reset descriptor ({status, result, ctx} 0, pooled, valid), or empty
    // when no memory is left.
    MsgDescPtr GetMsgDesc();
    // A pooled descriptor goes back; a standalone one is freed. desc is empty afterwards.
    void PutMsgDesc(MsgDescPtr& desc);
    void ExpandMsgPool();
    // A standalone descriptor with a size-byte buffer; empty without memory.
    static MsgDescPtr CreateMsgDesc(uint64_t size);

    uint64_t GetBufferSize() const { return bufferSize; }
    size_t Size() const { return descs.size(); }

private:
    std::deque<MsgDescPtr> descs;
    // One whole link message.
    uint64_t bufferSize = kLinkMessageSize;
};

// While the link's answer queue for the channel is full, Send tries again
// after this pause, for at most this long; then the answer counts as failed.
constexpr std::chrono::milliseconds kAnswerRetryPause{10};
constexpr std::chrono::seconds kAnswerRetryLimit{5};

class MsgManager {
public:
    MsgManager(uint32_t deviceType, uint32_t queueId, Zok::Clock& clock = Zok::SystemClock());
    virtual ~MsgManager() = default;
    MsgManager(const MsgManager&) = delete;
    MsgManager& operator=(const MsgManager&) = delete;

    // Claims the queue's channel on the link (waiting for the handed-over
    // connection): 0, 1005 for a device type above 1, 2401 when the link
    // refuses.
    ZOK_DEVICE_EXPORT ZokOffloadStatus Init();
    // Releases the channel (the link then reports it closed to the daemon): 0 or 1005.
    ZOK_DEVICE_EXPORT ZokOffloadStatus End();
    // 0 while the channel is claimed, else 2410.
    ZOK_DEVICE_EXPORT ZokOffloadStatus Check();
    // Receives the oldest waiting message into desc: its size (256), 0 when
    // none waits, negative on failure (the channel is then released).
    ZOK_DEVICE_EXPORT int Recv(MsgDescPtr& desc);
    // Hands desc's answer to the link: 0, or the link's failure (a negative
    // one releases the channel). desc stays with the caller.
    ZOK_DEVICE_EXPORT int Send(MsgDescPtr& desc);
    // The link forgets the connection it recorded for the channel.
    ZOK_DEVICE_EXPORT int Release();

    // Takes one packet of a multi-packet message (type 1024 or more): the
    // joined message once its last packet arrived, with the base type and the
    // last packet's context; empty while it is unfinished. A packet the join
    // refuses comes back not valid, with the status to answer it with.
    MsgDescPtr JoinPacket(MsgDescPtr& packet);

    MsgPool& Pool() { return pool; }
    // Complete messages in arrival order, waiting to become operations.
    std::list<MsgDescPtr>& ReadyList() { return readyList; }
    size_t JoiningCount() const { return joinTable.Size(); }
    uint32_t QueueId() const { return queueId; }

protected:
    // The link's answer call; tests replace it.
    virtual int FillCompletion(void* ctx, uint64_t result, uint16_t status);

private:
    ZokOffloadStatus AddQueue(uint32_t type, uint32_t id);
    ZokOffloadStatus DelQueue(uint32_t type, uint32_t id);

    MsgPool pool;
    std::list<MsgDescPtr> readyList;
    uint32_t deviceType;
    uint32_t queueId;
    MultiPacketJoinTable joinTable;
    Zok::Clock& clock;
    bool added = false;
};

}  // namespace Zok::Offload::Device
