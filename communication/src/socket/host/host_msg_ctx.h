// The record every host link request travels in, from the function that
// issues it to its completion, and the completion callback type.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "host_frame_pool.h"
#include "link_comm_socket.h"

// Completion of one request: the user pointer given with it, the answer's
// 16-bit status and 64-bit result (0xFFFF and 0 when the link failed it).
typedef void (*ZokLinkCallBack)(void* ctx, unsigned short status, unsigned long result);

namespace Zok::Offload::Socket::Host::Api::V1 {

// Status a request gets when the link itself failed it.
constexpr unsigned short kLinkFailStatus = 0xFFFF;

class MsgCtx {
public:
    // Every valid record carries this magic.
    static constexpr int kMagic = 0x6f;
    // The answer is awaited.
    static constexpr int kStateWaiting = 1;
    // Answered, or failed by a send error.
    static constexpr int kStateFinished = 2;
    // Taken by the thread that completes it, whose callback may still run:
    // neither waiting nor free to be released yet.
    static constexpr int kStateCompleting = 3;

    // A new record in state 1 with its request frame of `payloadLen` payload
    // bytes (left to the caller to fill), whose context is the record's own
    // address (a data channel gives the frame a context of its own when it
    // writes it). Null (logged) when the frame or the record cannot be made.
    // The issuer owns both until the link accepts the record. With a pool the
    // frame comes from it and goes back to it when the record is destroyed.
    static MsgCtx* Create(int opCode, ZokLinkCallBack func, void* userCtx, int payloadLen, char flag = 0,
                          std::shared_ptr<HostFramePool> pool = nullptr);
    // Frees the frame (or gives it back to its pool) and the record; null is ignored.
    static void Destroy(MsgCtx* msgCtx);

    bool IsValid() const { return magic == kMagic; }
    // A read's answer may be copied to the reader only when it is a data
    // answer carrying exactly the bytes asked for.
    bool ReadAnswerFits(const LinkRespHead* resp) const;
    // True for a valid record whose answer is still awaited.
    bool IsWaiting() const { return IsValid() && state.load() == kStateWaiting; }
    // Moves the record from waiting to finished; true only for the one call
    // that did so, so a request completes at most once.
    bool Finish();
    // Takes a waiting record for completion, so that its callback can run
    // with no lock held; true only for the one call that took it. Done()
    // then marks it finished.
    bool Claim();
    void Done() { state.store(kStateFinished); }
    // Finishes the record and, when this call finished it, runs its callback
    // (when there is one) with the status and result. True when it finished it.
    bool Complete(unsigned short status, unsigned long result);

    int opCode = 0;
    ZokLinkCallBack offloadFunc = nullptr;
    void* offloadCtx = nullptr;
    uint64_t hostAddr = 0;
    int dmaSize = 0;
    int magic = kMagic;
    LinkReqHead* req = nullptr;
    std::atomic<int> state{kStateWaiting};
    // Where the frame came from (null: its own allocation), and its block's size.
    std::shared_ptr<HostFramePool> framePool;
    size_t frameCapacity = 0;
};

}  // namespace Zok::Offload::Socket::Host::Api::V1
