// One work-queue data channel of a device (ids 1..400): requests wait in a
// send queue with a flow limit until the device's send thread writes them;
// answers read by the receive thread of the channel's group are matched to
// their outstanding requests and completed through the requests' callbacks.
// Closing fails every request still outstanding once, with status 0xFFFF.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host_base_channel.h"
#include "host_frame_pool.h"
#include "host_msg_ctx.h"

namespace Zok::Offload::Socket::Host::Api::V1 {

class HostChannelTy : public HostBaseChannelTy {
public:
    // A send queue holding more than this many requests refuses the next one.
    static constexpr size_t kSendQueueLimit = 8192;
    // Receive step result: the answers on the wire are not frames; close the channel.
    static constexpr int kRecvBadData = 4;
    // Send results besides the handshake's own codes.
    static constexpr int kSendClosed = -1;
    static constexpr int kSendOverload = -2;

    HostChannelTy(int deviceId, int channelId);
    ~HostChannelTy() override;

    // Takes over the connected descriptor, allocates the receive buffer and
    // the eventfd; 0 or -1. The descriptor belongs to the channel from here on.
    int Init(int socketFd);
    // Queues a request (the caller's thread); the first one runs the second
    // TLS handshake. 0: the channel owns the request. -1 closed, -2 overload,
    // or the handshake's negative code; the caller then keeps the request.
    int Send(MsgCtx* ctx);
    // Send thread: writes every queued request, then frees finished ones.
    void SendData();
    // Receive thread: one receive and the handling of every whole answer in
    // it; 0, -1, kRecvBadData or -6.
    int RecvDealLoop();
    // Closes the channel once, from any thread: leaves both epoll sets, ends
    // the connection and fails what is outstanding.
    void CloseChannel();

    // The second handshake has run (or TLS is off) and the channel has sent.
    bool Connected() const { return connectFlag.load(); }
    int GetEventFd() const { return eventFd; }
    int GetSocketFd() const;
    // Gives the descriptor back to the caller (a channel whose set-up failed).
    int ReleaseSocketFd() { return socket != nullptr ? socket->ReleaseFd() : -1; }
    void SetEpollFd(int sendFd, int recvFd);
    // Answers of requests carrying a registered (callback, user) pair are not delivered.
    void AddCallBackInfo(ZokLinkCallBack callback, void* user);
    bool HasCallBackInfo(ZokLinkCallBack callback, void* user);

    // Where the frames of this channel's bulk writes come from and go back to.
    const std::shared_ptr<HostFramePool>& FramePool() const { return framePool; }

    uint32_t AddCount() const { return addCount.load(); }
    uint32_t FinishCount() const { return finishCount.load(); }
    // Requests written and not yet freed (finished or not).
    size_t CtxListSize();

private:
    // Failure a request gets when the link itself gave up on it.
    static constexpr unsigned short kFailStatus = kLinkFailStatus;
    // Entries CtxListIdleDeal examines per pass, oldest first.
    static constexpr int kIdleFreeBatch = 100;
    // Acknowledged messages whose second answer is still awaited; beyond
    // this the oldest is forgotten (its answer, should it come, is logged).
    static constexpr size_t kAcknowledgedLimit = 8192;

    int RefuseClosed(MsgCtx* ctx);
    // The caller's thread writes its own frame (the writer's turn is its own).
    int WriteDirect(MsgCtx* ctx);
    // Writes the last `remain` bytes of a request's frame; 0 or the socket's
    // code (logged unless the connection is gone).
    int WriteFrame(MsgCtx* ctx, int remain);
    void LogFailedWrite(MsgCtx* ctx, int ret);
    // Ends a direct write: frees finished requests, gives up the writer's
    // turn, leaves the send thread the rest of `unfinished` (its last
    // `remain` bytes) or the report of `failed`, and wakes it when there is
    // any of that or a queued frame to write.
    void FinishWriting(MsgCtx* failed, int ret, MsgCtx* unfinished, int remain);
    // The send thread's part of a failed write: the close when the connection
    // is gone, else the request fails with 0xFFFF.
    void HandleFailedWrite(MsgCtx* ctx, int ret);
    bool TakeFailedWrites(std::vector<std::pair<MsgCtx*, int>>& failed);
    // The writer's turn, with the frame a caller left unfinished (null when
    // none): false when another thread writes now.
    bool StartWriting(MsgCtx*& unfinished, int& remain);
    // Gives the turn up when nothing is queued; false when more is.
    bool StopWritingWhenIdle();
    void CloseIfGoneBeforeHandshake();
    // Takes the oldest queued request; false when the queue is empty.
    bool PopQueued(MsgCtx*& ctx);
    int RecvDeal(uint8_t* buffer, int length);
    // Moves the incomplete frame at offset to the start of the buffer.
    int MemoryDeal(int offset);
    void RespDeal(MsgCtx* ctx, const LinkRespHead* resp);
    // The outstanding request an answer names, taken out of the table and
    // claimed for completion; null when none.
    MsgCtx* TakeOutstanding(uint64_t context);
    bool Delivers(const MsgCtx* ctx);
    // Lists a request as written and awaiting its answer; false when the channel is closed.
    bool AppendWritten(MsgCtx* ctx);
    // A queued request that found the channel closed: listed and failed at once.
    void FailAfterClose(MsgCtx* ctx);
    // Runs the callback of a claimed request (unless its pair is registered)
    // and marks it finished; called with no lock held.
    void Deliver(MsgCtx* ctx, unsigned short status, unsigned long result);
    void FailWritten(MsgCtx* ctx, int ret);
    void CtxListIdleDeal();
    // Fails every written request still awaiting its answer; frees the
    // written requests too when freeRecords (no thread can use them any more).
    void CtxListEndDeal(bool freeRecords);
    // CtxListEndDeal, then fails and frees the requests still queued.
    void CtxListClean(bool freeRecords);
    void FreeResources();

    // Written requests, oldest first, until freed on the send thread.
    std::list<MsgCtx*> ctxList;
    // The written requests still awaiting an answer, by the context value
    // their frames carry; answers are matched here, never by the raw value.
    std::unordered_map<uint64_t, MsgCtx*> outstanding;
    // The context the last written request carries. Each request gets a new
    // one, never a record's address: a record is freed and its memory reused
    // while an answer to it may still be on its way.
    uint64_t lastContext = 0;
    // Contexts of messages acknowledged on arrival: the device answers each
    // once more when it has run it, and that answer completes nothing.
    std::set<uint64_t> acknowledged;
    std::mutex ctxListMutex;
    std::vector<std::pair<ZokLinkCallBack, void*>> callBackInfoList;
    std::mutex callBackInfoMutex;
    std::deque<MsgCtx*> sendQueue;
    // With sendQueue: a thread is writing frames (the send thread, or a caller
    // whose frame found the queue empty); frames go out in the queue's order.
    bool writing = false;
    // Requests whose direct write failed, with the code, for the send thread.
    std::vector<std::pair<MsgCtx*, int>> failedWrites;
    // A frame a caller began and the socket did not take whole, with the
    // bytes left: the send thread writes them before any other frame.
    MsgCtx* resumeCtx = nullptr;
    int resumeRemain = 0;
    std::mutex sendQueueMutex;
    int eventFd = -1;
    std::atomic<int> recvEpollFd{-1};
    std::atomic<int> sendEpollFd{-1};
    std::atomic<bool> connectFlag{false};
    std::mutex connectMutex;
    std::atomic<bool> recvActive{false};
    std::atomic<uint32_t> addCount{0};
    std::atomic<uint32_t> finishCount{0};
    // Shared with the requests whose frames it holds, which may outlive the channel.
    std::shared_ptr<HostFramePool> framePool = std::make_shared<HostFramePool>();
    uint8_t* recvBuf = nullptr;
    int recvSize = kLinkRecvBuffSize;
    int lastRemain = 0;
    std::atomic<bool> recvErrLogged{false};
};

}  // namespace Zok::Offload::Socket::Host::Api::V1
