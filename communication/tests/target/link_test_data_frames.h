// Request frames of a data channel for tests that play the host: messages
// with the acknowledge flag, bulk reads and writes, GetQueue and PutQueue, and byte
// patterns that tell positions apart.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "link_comm_socket.h"
#include "link_comm_version.h"
#include "link_test_client.h"

namespace ZokTest {

// A message whose frame carries the given acknowledge flag (1: answer on arrival).
inline std::vector<uint8_t> FlaggedPio(uint64_t ctx, const std::string& text, int8_t flag)
{
    std::vector<uint8_t> frame = PioFrame(ctx, text);
    reinterpret_cast<Zok::Offload::Socket::LinkReqHead*>(frame.data())->SetFlag(flag);
    return frame;
}

// A DmaRead (no data) or DmaWrite (data follow the descriptor, count = their size).
inline std::vector<uint8_t> DmaFrame(uint16_t op, uint64_t ctx, uint64_t devAddr, uint32_t length,
                                     const std::vector<uint8_t>& data = {})
{
    using Zok::Offload::Socket::LinkDmaDesc;
    std::vector<uint8_t> frame = RequestFrame(op, static_cast<uint32_t>(LinkDmaDesc::kSize + data.size()), ctx);
    auto* head = reinterpret_cast<Zok::Offload::Socket::LinkReqHead*>(frame.data());
    head->Dma()->SetLength(length);
    head->Dma()->SetCount(static_cast<uint32_t>(data.size()));
    head->Dma()->SetDevAddr(devAddr);
    std::copy(data.begin(), data.end(), head->DmaData());
    return frame;
}

inline std::vector<uint8_t> GetQueueFrame(uint64_t ctx, uint8_t major = Zok::Offload::Socket::kLinkVersionMajor)
{
    using Zok::Offload::Socket::LinkReqHead;
    std::vector<uint8_t> frame = RequestFrame(Zok::Offload::Socket::GetQueue, Zok::Offload::Socket::kLinkMsgPayloadLen, ctx);
    frame[LinkReqHead::kSize] = major;
    return frame;
}

// A host giving a work-queue id back.
inline std::vector<uint8_t> PutQueueFrame(uint64_t ctx, uint32_t id)
{
    namespace Link = Zok::Offload::Socket;
    std::vector<uint8_t> frame = RequestFrame(Link::PutQueue, Link::kLinkMsgPayloadLen, ctx);
    Link::LinkStoreU32(frame.data() + Link::LinkReqHead::kSize, id);
    return frame;
}

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + seed);
    }
    return bytes;
}

}  // namespace ZokTest
