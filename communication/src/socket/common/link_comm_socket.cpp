/*
 * Defines the link's frame encoding: little-endian field loads and stores, the length rules that
 * tell a receiver how many bytes a request or answer frame spans, and the builders and releasers
 * of frames and receive buffers. A receiver first calls GetSize on a buffered prefix to learn the
 * frame size, then, for a whole request, CheckDmaDesc to check the bulk descriptor against the
 * bytes carried. Frames come from malloc and go back through the matching Destroy call. Time
 * helpers at the end turn wall-clock points into whole milliseconds or minutes.
 */
#include "link_comm_socket.h"

#include <cerrno>
#include <cstdlib>

#include "zok_log.h"
#include "zok_securec.h"

namespace Zok::Offload::Socket {

uint16_t LinkLoadU16(const uint8_t* p)
{
    // Byte 0 is the low byte, so bytes 0x34 0x12 load as 0x1234 whatever the host's byte order.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t LinkLoadU32(const uint8_t* p)
{
    // The wider loads are built from two halves, low half first, so p must point at 4 (or 8)
    // readable bytes.
    return static_cast<uint32_t>(LinkLoadU16(p)) | (static_cast<uint32_t>(LinkLoadU16(p + 2)) << 16);
}

uint64_t LinkLoadU64(const uint8_t* p)
{
    return static_cast<uint64_t>(LinkLoadU32(p)) | (static_cast<uint64_t>(LinkLoadU32(p + 4)) << 32);
}

void LinkStoreU16(uint8_t* p, uint16_t v)
{
    // Mirrors LinkLoadU16, so a stored value loads back unchanged.
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void LinkStoreU32(uint8_t* p, uint32_t v)
{
    LinkStoreU16(p, static_cast<uint16_t>(v));
    LinkStoreU16(p + 2, static_cast<uint16_t>(v >> 16));
}

void LinkStoreU64(uint8_t* p, uint64_t v)
{
    LinkStoreU32(p, static_cast<uint32_t>(v));
    LinkStoreU32(p + 4, static_cast<uint32_t>(v >> 32));
}

namespace {

// The payload length each operation allows: [min, max].
bool ReqLengthFits(uint16_t opCode, uint32_t length)
{
    switch (opCode) {
        case Pio:
        case GetQueue:
        case PutQueue:
            // These operations accept exactly 256 bytes, no more and no fewer.
            return length == kLinkMsgPayloadLen;
        case DmaRead:
            return length == LinkDmaDesc::kSize;
        case DmaWrite:
            // A write too short for its descriptor cannot be read at all.
            return length >= LinkDmaDesc::kSize && length <= LinkReqHead::kMaxDmaWriteLen;
        default:
            return false;
    }
}

}  // namespace

int LinkReqHead::GetSize() const
{
    // Reads only opCode and length, so it works on a partly received frame; a Pio head gives 16 +
    // 256 = 272.
    if (!ReqLengthFits(OpCode(), Length())) {
        ZOK_LOG_ERROR << "[LINK]Link req head abnormal. opCode=" << OpCode() << " length=" << Length();
        return -1;
    }
    return static_cast<int>(kSize + Length());
}

bool LinkReqHead::CheckDmaDesc() const
{
    const LinkDmaDesc* desc = Dma();
    if (OpCode() == DmaRead && desc->Length() > kLinkMaxDmaLen) {
        ZOK_LOG_ERROR << "[LINK]DmaRead length abnormal. dmaLen=" << desc->Length();
        return false;
    }
    if (OpCode() == DmaWrite) {
        // Cannot wrap below zero, because GetSize has already required at least 24 bytes for a
        // DmaWrite; with a length of 124, carried is 100, so the count must be 100 and not above
        // the descriptor length.
        uint32_t carried = Length() - LinkDmaDesc::kSize;
        if (desc->Count() != carried || desc->Count() > desc->Length()) {
            ZOK_LOG_ERROR << "[LINK]DmaWrite count abnormal. count=" << desc->Count() << " dmaLen=" << desc->Length()
                          << " carried=" << carried;
            return false;
        }
    }
    return true;
}

LinkReqHead* LinkReqHead::CreateSocketReq(unsigned short opCode, int length, void* context, char flag)
{
    if (length < 0) {
        ZOK_LOG_ERROR << "[LINK]Create socket req, dataLen=" << length << " is ERR.";
        return nullptr;
    }
    // A length of 0 gives a bare 16-byte head.
    void* block = malloc(kSize + static_cast<size_t>(length));
    if (block == nullptr) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]Create socket req, malloc req failed. errno=" << err;
        return nullptr;
    }
    return InitSocketReq(block, opCode, static_cast<uint32_t>(length), context, flag);
}

LinkReqHead* LinkReqHead::InitSocketReq(void* block, unsigned short opCode, uint32_t length, void* context, char flag)
{
    auto* req = static_cast<LinkReqHead*>(block);
    // Every one of the 16 head bytes is set here, so no byte of the head goes out uninitialised;
    // the payload is left as it was.
    req->SetMagic(kLinkReqMagic);
    req->SetFlag(static_cast<int8_t>(flag));
    req->SetOpCode(opCode);
    req->SetLength(length);
    req->SetContext(reinterpret_cast<uintptr_t>(context));
    return req;
}

void LinkReqHead::DestroySocketReq(LinkReqHead* req)
{
    // Only for frames from CreateSocketReq, not for blocks the caller passed to InitSocketReq.
    free(req);
}

int LinkRespHead::GetSize() const
{
    uint8_t magic = Magic();
    // A status answer must carry no data, so its limit is 0; an unknown magic fails on the magic
    // test whatever the limit is.
    uint32_t limit = magic == kLinkRespStatusMagic ? 0 : kLinkMaxDmaLen;
    if ((magic != kLinkRespStatusMagic && magic != kLinkRespDataMagic) || Length() > limit) {
        ZOK_LOG_ERROR << "[LINK]Link resp head abnormal. magic=" << static_cast<int>(magic) << " length=" << Length();
        return -1;
    }
    return static_cast<int>(kSize + Length());
}

namespace {

LinkRespHead* NewResp(uint32_t length, void* context)
{
    auto* resp = static_cast<LinkRespHead*>(malloc(LinkRespHead::kSize + length));
    if (resp == nullptr) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]malloc failed. ctx=" << context << " dataLength=" << (LinkRespHead::kSize + length)
                      << " errno" << err;
        return nullptr;
    }
    // Zeroes the whole head, so fields that one form never sets go out as 0; the data after the
    // head is not cleared.
    memset_s(resp->raw, LinkRespHead::kSize, 0, LinkRespHead::kSize);
    resp->SetLength(length);
    resp->SetContext(reinterpret_cast<uintptr_t>(context));
    return resp;
}

}  // namespace

LinkRespHead* LinkRespHead::CreateSocketResp(unsigned long result, unsigned short status, void* context)
{
    LinkRespHead* resp = NewResp(0, context);
    if (resp != nullptr) {
        resp->SetMagic(kLinkRespStatusMagic);
        resp->SetStatus(status);
        resp->SetResult(result);
    }
    return resp;
}

LinkRespHead* LinkRespHead::CreateSocketResp(int length, void* context)
{
    if (length < 0) {
        ZOK_LOG_ERROR << "[LINK]dma len abnormal. ctx=" << context << " dmaLen=" << length;
        return nullptr;
    }
    LinkRespHead* resp = NewResp(static_cast<uint32_t>(length), context);
    if (resp != nullptr) {
        resp->SetMagic(kLinkRespDataMagic);
    }
    return resp;
}

void LinkRespHead::DestroySocketResp(LinkRespHead* resp)
{
    free(resp);
}

int InitRecvBuffMem(void** buf)
{
    *buf = malloc(kLinkRecvBuffSize);
    // On failure *buf is left null, so a later FreeRecvBuffMem on it does nothing.
    if (*buf == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Init recv buff malloc recv buff failed.";
        return -1;
    }
    return 0;
}

void FreeRecvBuffMem(void** buf)
{
    if (*buf != nullptr) {
        // Setting the pointer to null makes a second call harmless.
        free(*buf);
        *buf = nullptr;
    }
}

int64_t ToTimeMs(std::chrono::system_clock::time_point t)
{
    // duration_cast truncates, so 119 seconds past a whole minute still gives that minute.
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t ToTimeMin(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count();
}

int64_t GetCurrentTimeMs()
{
    return ToTimeMs(std::chrono::system_clock::now());
}

int64_t GetCurrentTimeMin()
{
    return ToTimeMin(std::chrono::system_clock::now());
}

}  // namespace Zok::Offload::Socket
