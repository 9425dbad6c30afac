// Requests handed straight to a device link object, as the exported
// functions build them, and a bounded wait for their completions.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "../host_test_support.h"
#include "link_comm_socket.h"
#include "link_host.h"

namespace DataTest {

using Zok::Offload::Socket::Host::Api::V1::LinkHostTy;
using Zok::Offload::Socket::Host::Api::V1::MsgCtx;
using ZokTest::Completion;

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// DataSend's result; a refused request is freed here.
inline int Submit(LinkHostTy& device, int channelId, MsgCtx* msg)
{
    int ret = device.DataSend(channelId, msg);
    if (ret != 0) {
        MsgCtx::Destroy(msg);
    }
    return ret;
}

// A message carrying text; without a completion it asks for acknowledgement on arrival.
inline int Message(LinkHostTy& device, int channelId, const std::string& text, Completion* done)
{
    using namespace Zok::Offload::Socket;
    MsgCtx* msg = MsgCtx::Create(Pio, done != nullptr ? ZokTest::Record : nullptr, done, kLinkMsgPayloadLen,
                                 done == nullptr ? kLinkReqFlagAck : 0);
    memset(msg->req->Payload(), 0, kLinkMsgPayloadLen);
    memcpy(msg->req->Payload(), text.data(), text.size());
    return Submit(device, channelId, msg);
}

// A DmaWrite of len bytes from host, or a DmaRead of len bytes into host.
inline int Bulk(LinkHostTy& device, int channelId, uint16_t opCode, uint8_t* host, uint64_t devAddr, uint32_t len,
                Completion* done)
{
    using namespace Zok::Offload::Socket;
    uint32_t payload = LinkDmaDesc::kSize + (opCode == DmaWrite ? len : 0);
    MsgCtx* msg = MsgCtx::Create(opCode, ZokTest::Record, done, static_cast<int>(payload), 0);
    msg->hostAddr = reinterpret_cast<uint64_t>(host);
    msg->dmaSize = static_cast<int>(len);
    msg->req->Dma()->SetLength(len);
    msg->req->Dma()->SetCount(opCode == DmaWrite ? len : 0);
    msg->req->Dma()->SetHostAddr(reinterpret_cast<uint64_t>(host));
    msg->req->Dma()->SetDevAddr(devAddr);
    if (opCode == DmaWrite) {
        memcpy(msg->req->DmaData(), host, len);
    }
    return Submit(device, channelId, msg);
}

}  // namespace DataTest
