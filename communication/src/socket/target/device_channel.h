// An executor's data channel: the TCP connection of one work queue handed
// over by the daemon. The receive thread reads request frames into a ring of
// seven 4 MiB buffers, queues each 256-byte message for ZokLinkRecv and leaves
// each bulk request in the buffer where it arrived until the channel's send
// thread serves it; the send thread writes the queued answers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "channel_base.h"
#include "executor_region_list.h"
#include "link_target_socket.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

class DeviceChannelTy : public ChannelBase {
public:
    // RecvDealLoop / RecvDeal: the connection sent data that is not a valid request.
    static constexpr int recvInvalidData = 4;
    // RecvDeal: an incomplete frame was kept for the next receive.
    static constexpr int recvFrameKept = -6;
    // FlowOverloadCheckDeal: refused, its statusOverload answer queued.
    static constexpr int flowRefused = 0;
    // Status of a request refused for flow overload: it was not taken.
    static constexpr uint16_t statusOverload = 2;
    // Status of a refused or failed bulk request.
    static constexpr uint16_t statusDmaRefused = 0xFFFF;
    // More waiting messages, or waiting bulk requests, than this refuse the next one.
    static constexpr size_t maxWaitingRequests = 8192;
    // Answers one send-thread wake-up writes, so one busy channel cannot hold
    // its send thread.
    static constexpr int maxAnswersPerWake = 1000;
    // Reads one receive wake-up takes from the connection at most (records
    // of up to 16 KiB with TLS on).
    static constexpr int maxReadsPerWake = 64;
    // Largest request frame: head, bulk descriptor and the most bulk data.
    static constexpr uint32_t maxFrameSize = LinkReqHead::kSize + LinkReqHead::kMaxDmaWriteLen;

    DeviceChannelTy(uint32_t channelId, ExecutorRegionList& regions);
    ~DeviceChannelTy() override;

    // Takes the connection, makes both eventfds and the receive ring: 0, or
    // -1 with nothing left open (the descriptor is then closed as well).
    int Init(int socketFd, std::chrono::milliseconds handshakeTimeout, std::chrono::milliseconds sendStallLimit);

    // Receive thread.
    int RecvDealLoop();
    int RecvDeal(uint32_t total);
    int MemoryDeal(uint32_t index, uint32_t offset);
    void RecvReqDeal(LinkReqHead* frame);
    void PioDeal(LinkReqHead* frame);
    void QueueArrivalAck(LinkReqHead* frame);
    int FlowOverloadCheckDeal(bool isPio, LinkReqHead* frame) override;
    // The second TLS handshake, on the first readable event: 0 or -1.
    int TlsAccept();
    bool TlsAccepted() const { return tlsAccepted; }
    void DmaReadWriteDeal(LinkReqHead* frame);

    // Closes the connection once; the object stays until the channel ends.
    void CloseChannel();

    // A full receive ring, or more refusals waiting than the answer queue
    // may hold, takes the socket out of the receive set, so bytes there is
    // no room for wake no one, until the send thread frees a buffer or writes
    // the refusals down.
    // Receive thread, found blocked: true when reading stops (paused, or the
    // channel closed), false when the send thread made room meanwhile.
    bool PauseRecv();
    // Send thread, after freeing a buffer or writing answers: true once per
    // pause, when the receive thread is to resume the channel.
    bool TakeRecvResume();
    // Receive thread: puts the socket of a paused open channel back into the
    // receive set: true when the channel is to be served now.
    bool ResumeRecv();
    bool RecvPaused();
    // Bytes the TLS session holds already: no socket event announces them.
    bool InputBuffered();

    // Send side.
    int PushPioFinishQue(ZokLinkData& answer) override;
    // An executor's answer: written at once by the calling thread when no
    // other answer waits or is being written (order kept), queued for the
    // send thread otherwise. 0 (the frame is then ours) or -2 as
    // PushPioFinishQue.
    int PushAnswer(ZokLinkData& answer);
    void CallSendThread(bool isPio);
    void PioFinishSend() { WriteAnswers(maxAnswersPerWake); }
    void PioFinishSendAll() { WriteAnswers(-1); }
    void DmaQueDealAndResp();
    void DmaReadDeal(LinkReqHead* frame);
    void DmaWriteDeal(LinkReqHead* frame);
    // Writes the bulk write answers gathered so far.
    void FlushWriteAnswers();

    // pioEventFd in the low, dmaEventFd in the high 32 bits.
    uint64_t GetEventFds() const;
    int GetPioEventFd() const { return pioEventFd; }
    int GetDmaEventFd() const { return dmaEventFd; }
    // Closes both eventfds (the send thread no longer watches them).
    void CloseEventFds();
    void SetEpollFd(int fd) { epollFd = fd; }
    int GetSocketFd() const;
    // Writes one whole frame; a connection found gone closes the channel.
    int SendFrame(const LinkBuffTy& frame);

private:
    void WriteAnswers(int limit);
    // The copies of a bulk write and a bulk read (length bytes into the
    // answer), each while it holds the region of its range: false, logged,
    // when the range is refused or the copy fails.
    bool WriteRegion(LinkReqHead* frame);
    bool ReadRegion(LinkReqHead* frame, LinkRespHead* resp, uint32_t length);
    // A frame of any size still fits in the buffer being filled from offset on.
    bool RoomForFrame(uint32_t offset) const;
    // Gives the buffer being filled, with its bulk requests, to the send
    // thread and goes on in the next one: 0.
    int HandOver();
    // Copies the incomplete frame at offset to the next buffer and hands
    // this one over: recvFrameKept, or -1.
    int MoveRemainder(uint32_t index, uint32_t offset);
    // Copies the incomplete frame at offset of buffer index to the start of
    // buffer target (the same buffer or the next): false, logged, on failure.
    bool CopyRemainder(uint32_t index, uint32_t offset, uint32_t target);
    // Queues an answer and wakes the send thread; pioFinishMutex held.
    int PushLocked(ZokLinkData& answer);
    // Queues a refusal with statusOverload for the send thread, ahead of the
    // answer queue: flowRefused, or -9 when it cannot be built.
    int QueueRefusal(uint64_t ctx);
    // No room to read into: the ring is full or too many refusals wait.
    // Receive thread, or the send thread while the channel is paused.
    bool RecvBlocked();
    // Answers or refusals wait; pioFinishMutex held.
    bool AnswersWaitLocked() const { return !pioFinishQueue.empty() || !refusals.empty(); }
    size_t WaitingCount(bool isPio);
    void FreeRing();

    // Oldest ring buffer the send thread still owns; moved by the send thread,
    // read by the receive thread.
    std::atomic<uint32_t> front{0};
    // Ring buffer being filled; the receive thread's alone.
    uint32_t rear = 0;
    // Where the frames not yet taken start in buffer rear: the requests
    // before it are bulk requests that wait there for the send thread, which
    // gets the buffer once no more bytes are readable or a frame may not fit.
    uint32_t rearStart = 0;
    std::array<RecvBuff, recvRingSize> ring{};
    // Bulk requests queued from each ring buffer and not yet served; written
    // by the receive thread for buffer rear, cleared by the send thread for
    // buffer front.
    std::array<std::atomic<uint32_t>, recvRingSize> dmaReqNum{};
    std::deque<LinkReqHead*> dmaQueue;
    // Answers of the bulk writes served in the current send pass, not yet
    // written; the send thread's alone.
    std::vector<uint8_t> writeAnswers;
    std::mutex dmaMutex;
    int pioEventFd = -1;
    int dmaEventFd = -1;
    int epollFd = -1;
    bool tlsAccepted = false;
    // Under recvArmMutex, which the close takes as well: a closed channel's
    // descriptor, whose number a new connection may have by then, is never
    // put back into the receive set.
    std::mutex recvArmMutex;
    bool recvPaused = false;
    bool resumeQueued = false;
    // An answer is being written (by the send thread or a caller of
    // PushAnswer); guarded by pioFinishMutex.
    bool answerWriting = false;
    // Flow-overload answers for the send thread: the receive thread never
    // writes, so a host that stops reading cannot hold it. Guarded by
    // pioFinishMutex; bounded by pausing the receive side (RecvBlocked).
    std::deque<PioFinishEntry> refusals;
    std::atomic<bool> recvErrLogged{false};
    ExecutorRegionList& regions;
};

}  // namespace Zok::Offload::Socket::Device::Api::V1
