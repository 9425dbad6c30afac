// An executor's data channel: the TCP connection of one work queue handed
// over by the daemon. The receive thread reads request frames into a ring of
// seven 4 MiB buffers, queues each 256-byte message for ZokLinkRecv and leaves
// each bulk request in the buffer where it arrived until the channel's send
// thread serves it; the send thread writes the queued answers.
//
// No write waits for the connection: what its socket does not take of a
// frame is kept, and the channel writes nothing else until the send thread,
// woken when the socket takes bytes again, has written the rest. Meanwhile
// answers wait in their queue and bulk requests in the ring, so a host that
// reads slowly delays only its own answers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
    // Looks at a kept frame's socket per stall limit, for bytes its host took.
    static constexpr int kStallLooks = 4;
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
    // other answer waits and no frame is kept (order kept), queued for the
    // send thread otherwise; the send thread is told of a frame this keeps.
    // 0 (the frame is then ours) or -2 as PushPioFinishQue.
    int PushAnswer(ZokLinkData& answer);
    void CallSendThread(bool isPio);
    // Send thread, one answer signal: writes up to maxAnswersPerWake answers.
    void PioFinishSend();
    // At the channel's end: writes every answer still queued, waiting while
    // the host takes bytes of them.
    void PioFinishSendAll();
    // Send thread, one ring buffer signal: serves the handed-over buffers in
    // ring order, up to a bulk answer the connection would not take whole;
    // the rest is served once it has.
    void DmaQueDealAndResp();
    // Send thread, the socket takes bytes again: writes on of the kept frame
    // and, once it is through, what waited behind it.
    void ResumeSend();
    // Send thread: a host that took no byte of the kept frame for the stall
    // limit closes the channel. The time until it is to be looked at again;
    // max when nothing is kept.
    std::chrono::milliseconds CheckStall();

    // pioEventFd in the low, dmaEventFd in the high 32 bits.
    uint64_t GetEventFds() const;
    int GetPioEventFd() const { return pioEventFd; }
    int GetDmaEventFd() const { return dmaEventFd; }
    // Closes both eventfds (the send thread no longer watches them).
    void CloseEventFds();
    void SetEpollFd(int fd) { epollFd = fd; }
    // The send thread's set of sockets that wait to take bytes again.
    void SetWriteEpollFd(int fd) { writeEpollFd.store(fd); }
    int GetSocketFd() const;

private:
    // Writes queued answers, refusals first, until limit are written (-1:
    // all) or none waits: true when it stopped at a kept frame.
    bool WriteAnswers(int limit);
    // Blocks until no frame is kept: false when the channel closed meanwhile.
    bool WaitKeptThrough();
    bool AnswersWait();
    void ServeBuffers();
    // Serves the requests of buffer front from where the last call stopped:
    // true once all are served and the buffer is free again.
    bool ServeBuffer();
    void FreeBuffer(uint32_t index);
    // Under writeMutex: the answer of a bulk read, written or kept (the
    // result of OfferLocked); the answer of a bulk write, gathered.
    int DmaReadDeal(LinkReqHead* frame);
    void DmaWriteDeal(LinkReqHead* frame);
    // Writes the bulk write answers gathered so far, in one piece; while a
    // frame is kept they wait. Under writeMutex, with OfferLocked's result.
    int FlushWriteAnswersLocked();
    void FlushWriteAnswers();
    // Under writeMutex, nothing kept: writes what the connection takes of
    // frame now and keeps the rest. 0 written whole, -6 the rest kept, -4
    // gone (also for a closed channel or ended writes, which write
    // nothing), -1 failed with nothing written.
    int OfferLocked(const LinkBuffTy& frame);
    // Under writeMutex: writes on of the kept frame. 0 through (or none
    // kept), -6 not yet, -4 the connection broke inside it (dropped).
    int ContinueKeptLocked();
    void KeepLocked(const LinkBuffTy& frame, int sent);
    // The host took bytes of the kept frame: the stall limit starts again.
    void KeptProgressLocked(Zok::Clock::TimePoint now);
    void DropKeptLocked();
    // Under writeMutex, once a frame is cut (part of it out for good) or the
    // connection found gone: drops what is kept and ends the connection's
    // writes, so the cut frame stays its last bytes until the close: -4.
    int EndWritesLocked();
    // Under writeMutex: the channel is open and its writes not ended.
    bool WritableLocked() const;
    // A write that found the connection gone closes an open channel;
    // writeMutex not held.
    void CloseIfGone(int ret);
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
    // Answers of the bulk writes served, not yet written; the send thread's
    // alone.
    std::vector<uint8_t> writeAnswers;
    // Ring buffers the send thread was signalled for and has not freed yet,
    // and the requests of buffer front it has served; the send thread's alone.
    uint32_t buffersReady = 0;
    uint32_t frontServed = 0;
    std::mutex dmaMutex;
    // Held by whoever writes on the connection, only while it writes: no
    // holder waits for the socket. Guards the kept frame.
    std::mutex writeMutex;
    // The rest of a frame the socket did not take whole, and how much of it
    // has gone out since; empty when none is kept. At most one per channel.
    std::vector<uint8_t> kept;
    int keptSent = 0;
    // When the host last took bytes of the kept frame (or it was kept), and
    // what the socket then held for it (-1: unknown).
    Zok::Clock::TimePoint keptProgress{};
    int keptQueued = -1;
    // The socket as registered in writeEpollFd while a frame is kept.
    int keptFd = -1;
    // Set under writeMutex by EndWritesLocked: a host that read on would
    // take whatever followed a cut frame for its rest, and the channel's
    // close comes only after the lock is released.
    bool writesEnded = false;
    // Signalled when the kept frame is through or dropped.
    std::condition_variable keptCond;
    std::atomic<int> writeEpollFd{-1};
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
    // Flow-overload answers for the send thread: the receive thread never
    // writes, so a host that stops reading cannot hold it. Guarded by
    // pioFinishMutex; bounded by pausing the receive side (RecvBlocked).
    std::deque<PioFinishEntry> refusals;
    std::atomic<bool> recvErrLogged{false};
    ExecutorRegionList& regions;
};

}  // namespace Zok::Offload::Socket::Device::Api::V1
