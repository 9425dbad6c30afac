// The link's wire format, shared byte for byte by the host and device ends:
// request and answer heads with their builders and size rules, the bulk
// transfer descriptor, receive buffers and the wall-clock helpers.
//
// Heads are kept as raw little-endian bytes and read or written only through
// the accessors below, so the wire layout never depends on the host's byte
// order or on struct padding. Every head has alignment 1 and may be laid over
// any position of a receive buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Zok::Offload::Socket {

// Request operations.
enum LinkOpCode : uint16_t {
    // One 256-byte offload message.
    Pio = 1,
    // Bulk read from device memory: payload is one LinkDmaDesc.
    DmaRead = 2,
    // Bulk write to device memory: payload is one LinkDmaDesc and its data.
    DmaWrite = 3,
    // Ask the daemon for a work-queue channel id.
    GetQueue = 4,
    // Give a work-queue channel id back.
    PutQueue = 5,
};

// Request head magic.
constexpr uint8_t kLinkReqMagic = 'Q';
// Answer head magic of a status answer.
constexpr uint8_t kLinkRespStatusMagic = 'a';
// Answer head magic of a data answer.
constexpr uint8_t kLinkRespDataMagic = 'q';
// Request flag: the receiving executor link acknowledges the message on arrival.
constexpr int8_t kLinkReqFlagAck = 1;
// Payload of Pio, GetQueue and PutQueue requests.
constexpr uint32_t kLinkMsgPayloadLen = 256;
// Most data bytes of one DmaRead or DmaWrite.
constexpr uint32_t kLinkMaxDmaLen = 0x80000;
// Bytes that GetSize needs buffered: magic, flag/reserved, opCode/status, length.
constexpr uint32_t kLinkHeadSizePrefix = 8;
// One channel receive buffer (4 MiB).
constexpr int kLinkRecvBuffSize = 4194304;

// Little-endian field helpers; the only place that knows the wire byte order.
uint16_t LinkLoadU16(const uint8_t* p);
uint32_t LinkLoadU32(const uint8_t* p);
uint64_t LinkLoadU64(const uint8_t* p);
void LinkStoreU16(uint8_t* p, uint16_t v);
void LinkStoreU32(uint8_t* p, uint32_t v);
void LinkStoreU64(uint8_t* p, uint64_t v);

// 24 bytes at the start of a DmaRead or DmaWrite payload.
class LinkDmaDesc {
public:
    static constexpr uint32_t kSize = 24;

    // DmaRead: bytes to read. DmaWrite: size of the destination range.
    uint32_t Length() const { return LinkLoadU32(raw + 0); }
    // DmaWrite: data bytes after the descriptor. DmaRead: 0.
    uint32_t Count() const { return LinkLoadU32(raw + 4); }
    uint64_t HostAddr() const { return LinkLoadU64(raw + 8); }
    uint64_t DevAddr() const { return LinkLoadU64(raw + 16); }
    void SetLength(uint32_t v) { LinkStoreU32(raw + 0, v); }
    void SetCount(uint32_t v) { LinkStoreU32(raw + 4, v); }
    void SetHostAddr(uint64_t v) { LinkStoreU64(raw + 8, v); }
    void SetDevAddr(uint64_t v) { LinkStoreU64(raw + 16, v); }

    uint8_t raw[kSize];
};

// 16-byte request head, sent by the host; the payload follows it in the same block.
class LinkReqHead {
public:
    static constexpr uint32_t kSize = 16;
    // Largest DmaWrite head length: descriptor plus the most data.
    static constexpr uint32_t kMaxDmaWriteLen = LinkDmaDesc::kSize + kLinkMaxDmaLen;

    uint8_t Magic() const { return raw[0]; }
    int8_t Flag() const { return static_cast<int8_t>(raw[1]); }
    uint16_t OpCode() const { return LinkLoadU16(raw + 2); }
    uint32_t Length() const { return LinkLoadU32(raw + 4); }
    uint64_t Context() const { return LinkLoadU64(raw + 8); }
    void SetMagic(uint8_t v) { raw[0] = v; }
    void SetFlag(int8_t v) { raw[1] = static_cast<uint8_t>(v); }
    void SetOpCode(uint16_t v) { LinkStoreU16(raw + 2, v); }
    void SetLength(uint32_t v) { LinkStoreU32(raw + 4, v); }
    void SetContext(uint64_t v) { LinkStoreU64(raw + 8, v); }

    uint8_t* Payload() { return raw + kSize; }
    const uint8_t* Payload() const { return raw + kSize; }
    // The descriptor of a DmaRead or DmaWrite frame (payload start).
    LinkDmaDesc* Dma() { return reinterpret_cast<LinkDmaDesc*>(Payload()); }
    const LinkDmaDesc* Dma() const { return reinterpret_cast<const LinkDmaDesc*>(Payload()); }
    // The data bytes of a DmaWrite frame, after the descriptor.
    uint8_t* DmaData() { return Payload() + LinkDmaDesc::kSize; }
    const uint8_t* DmaData() const { return Payload() + LinkDmaDesc::kSize; }

    // Total frame size when the length fits the operation (Pio, GetQueue,
    // PutQueue: 256; DmaRead: 24; DmaWrite: 24..524312); else -1 after an
    // error line. Needs only the first kLinkHeadSizePrefix bytes.
    int GetSize() const;
    // Checks the descriptor of a whole DmaRead or DmaWrite frame whose size
    // GetSize accepted: a read asks for at most kLinkMaxDmaLen bytes; a write's
    // count equals the bytes that follow the descriptor and does not exceed
    // its destination length. Other operations pass. False after an error line.
    bool CheckDmaDesc() const;

    // New frame of kSize + length bytes, payload left to the caller; null
    // (logged) for a negative length or when memory runs out.
    static LinkReqHead* CreateSocketReq(unsigned short opCode, int length, void* context, char flag);
    // The head of a frame in a block of at least kSize + length bytes the
    // caller owns; the payload is left to the caller.
    static LinkReqHead* InitSocketReq(void* block, unsigned short opCode, uint32_t length, void* context, char flag);
    static void DestroySocketReq(LinkReqHead* req);

    uint8_t raw[kSize];
};

// 24-byte answer head, sent by the device; data follow it in the same block.
class LinkRespHead {
public:
    static constexpr uint32_t kSize = 24;

    uint8_t Magic() const { return raw[0]; }
    uint16_t Status() const { return LinkLoadU16(raw + 2); }
    uint32_t Length() const { return LinkLoadU32(raw + 4); }
    uint64_t Result() const { return LinkLoadU64(raw + 8); }
    uint64_t Context() const { return LinkLoadU64(raw + 16); }
    void SetMagic(uint8_t v) { raw[0] = v; }
    void SetStatus(uint16_t v) { LinkStoreU16(raw + 2, v); }
    void SetLength(uint32_t v) { LinkStoreU32(raw + 4, v); }
    void SetResult(uint64_t v) { LinkStoreU64(raw + 8, v); }
    void SetContext(uint64_t v) { LinkStoreU64(raw + 16, v); }

    uint8_t* Data() { return raw + kSize; }
    const uint8_t* Data() const { return raw + kSize; }

    // Total frame size, kSize + length, when the magic is 'a' or 'q' and the
    // length is at most kLinkMaxDmaLen (0 for 'a'); else -1 after an error
    // line, so no receiver waits for or copies more than a frame can hold.
    // Needs only the first kLinkHeadSizePrefix bytes.
    int GetSize() const;

    // Status form: new 'a' frame with length 0; null (logged) when memory runs out.
    static LinkRespHead* CreateSocketResp(unsigned long result, unsigned short status, void* context);
    // Data form: new 'q' frame of kSize + length bytes, data left to the
    // caller; null (logged) for a negative length or when memory runs out.
    static LinkRespHead* CreateSocketResp(int length, void* context);
    static void DestroySocketResp(LinkRespHead* resp);

    uint8_t raw[kSize];
};

static_assert(sizeof(LinkDmaDesc) == LinkDmaDesc::kSize && alignof(LinkDmaDesc) == 1);
static_assert(sizeof(LinkReqHead) == LinkReqHead::kSize && alignof(LinkReqHead) == 1);
static_assert(sizeof(LinkRespHead) == LinkRespHead::kSize && alignof(LinkRespHead) == 1);

// A byte range the callee does not own: a whole frame to send, or the free
// room of a receive buffer to read into.
struct LinkBuffTy {
    uint8_t* data = nullptr;
    int len = 0;
};

// One channel receive buffer and the bytes of an incomplete frame kept at its start.
struct RecvBuff {
    void* recvBuf = nullptr;
    int recvSize = kLinkRecvBuffSize;
    int lastRemain = 0;
};

// Allocates one receive buffer of kLinkRecvBuffSize bytes into *buf; 0, or -1
// (logged, *buf null) when memory runs out.
int InitRecvBuffMem(void** buf);
// Frees *buf when it is not null and sets it to null.
void FreeRecvBuffMem(void** buf);

// Wall-clock time since the epoch, fraction cut off: milliseconds for command
// time-outs, minutes for channel idle time-outs.
int64_t GetCurrentTimeMs();
int64_t GetCurrentTimeMin();
int64_t ToTimeMs(std::chrono::system_clock::time_point t);
int64_t ToTimeMin(std::chrono::system_clock::time_point t);

}  // namespace Zok::Offload::Socket
