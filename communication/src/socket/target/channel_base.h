// What the daemon channel (channel 0) and an executor's data channels share:
// the channel id, the socket record, the queue of received 256-byte messages
// waiting for ZokLinkRecv, the queue of answers waiting to be written, and the
// active flag.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "link_comm_socket.h"
#include "zok_link_target_if.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

class TargetSocketTy;

// One received message and the request context that comes back in its answer.
struct PioDataDesc {
    explicit PioDataDesc(uint64_t context) : ctx(context) {}
    // Copies up to 256 payload bytes into a fresh zeroed block: 0 or -1.
    int MemInit(const ZokLinkData& payload);

    std::unique_ptr<uint8_t[]> data;
    uint64_t ctx;
};

// One answer frame waiting to be written on its connection.
struct PioFinishEntry {
    int fd;
    LinkBuffTy frame;
};

class ChannelBase {
public:
    // FlowOverloadCheckDeal: the request is accepted and goes on.
    static constexpr int flowAccepted = 5;
    // More answers than this waiting to be written make a push fail with -2.
    static constexpr size_t maxFinishQueueSize = 8192;

    explicit ChannelBase(uint32_t channelId);
    virtual ~ChannelBase();
    ChannelBase(const ChannelBase&) = delete;
    ChannelBase& operator=(const ChannelBase&) = delete;

    // Queues a finished answer: 0 means the channel owns the frame now; any
    // other result leaves it with the caller.
    virtual int PushPioFinishQue(ZokLinkData& answer) = 0;
    // Hands out the oldest message: 0 with length 256 and ctx set, 0 with
    // length 0 when none waits, -4 when the channel is not active, -1 when the
    // buffer is too small (the message is lost).
    int RecvData(ZokLinkData& buffer, uint32_t& length, void*& ctx);
    // Blocks until a message waits or the channel is no longer active (true),
    // or until timeout passes (false). Takes no message off the queue.
    bool WaitForData(std::chrono::milliseconds timeout);
    // Ends the current WaitForData, or the next one, at once (true), so the
    // waiting thread can be told of work that does not come through the link.
    void Wake();
    // Asked before a message (isPio) or bulk request is queued; flowAccepted
    // goes on. The base never refuses.
    virtual int FlowOverloadCheckDeal(bool isPio, Zok::Offload::Socket::LinkReqHead* frame);

    uint32_t GetChannelId() const { return channelId; }
    bool IsActive() const { return active.load(); }

    // A data channel's receive ring: recvRingSize slots, one always free.
    static constexpr uint32_t recvRingSize = 7;
    static bool RingFull(uint32_t front, uint32_t rear) { return (rear + 2) % recvRingSize == front; }
    static uint32_t RingNext(uint32_t index) { return (index + 1) % recvRingSize; }

protected:
    // Appends a received message; the daemon channel and the data channels
    // decide when.
    void PushPioData(std::unique_ptr<PioDataDesc> desc);
    // Clears the active flag once and wakes the waiters of WaitForData:
    // true for the one caller that changed it.
    bool Deactivate();

    uint32_t channelId;
    std::unique_ptr<TargetSocketTy> socketInfo;
    std::mutex pioDataMutex;
    std::deque<std::unique_ptr<PioDataDesc>> pioDataQueue;
    // Signalled, with pioDataMutex, when a message is queued or the channel ends.
    std::condition_variable pioDataCond;
    // Set by Wake, taken by the WaitForData it ends; under pioDataMutex.
    bool wakeRequested = false;
    std::atomic<bool> active{true};
    std::deque<PioFinishEntry> pioFinishQueue;
    std::mutex pioFinishMutex;
};

}  // namespace Zok::Offload::Socket::Device::Api::V1
