// The data records that follow the 8-byte operation header, byte for byte as
// they travel. Both ends are little-endian, so the records are read and written
// in place; every layout is pinned by the static checks at the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "version_record.h"

// Records are read and written in place; both ends of the wire are little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are laid out little-endian");

namespace Zok::Offload {

// The 64-bit result word of an answer (device address, function address,
// version record or image value).
using Data64Type = uint64_t;

// Longest application name, without its NUL.
constexpr uint32_t kAppNameMaxLen = 100;
// Longest image or jar file name, without its NUL.
constexpr uint32_t kImageNameMaxLen = 83;
// SHA-256 digest bytes.
constexpr uint32_t kDigestLen = 32;
// LoadImage carries two image records: the C image, then the jar.
constexpr uint32_t kImageInfoCount = 2;
constexpr uint32_t kImageInfoCImage = 0;
constexpr uint32_t kImageInfoJar = 1;

// InitDevice (128 bytes). The host zero-fills it before setting the fields.
struct OffloadOpInitDeviceData {
    VersionRecord version;
    // Work-queue channel id the host obtained for the context (1..400).
    uint32_t queueId;
    uint32_t deviceType;
    // Executor tag; 0 asks the daemon to assign one.
    uint32_t tag;
    char appName[kAppNameMaxLen + 1];
    uint8_t reserved[7];
};

// One image of LoadImage (124 bytes).
struct ImageInfoTy {
    uint32_t size;
    // Entry count of the C image; 0 in the jar record.
    uint32_t num;
    unsigned char md[kDigestLen];
    // Empty for the C image, the jar's file name for the jar.
    char name[kImageNameMaxLen + 1];
};

// LoadImage (248 bytes).
struct LoadImageData {
    ImageInfoTy images[kImageInfoCount];
};

// Alloc (16 bytes). The executor reads the low 32 bits of size as a signed count.
struct AllocData {
    uint64_t size;
    // 0 from the host; the executor writes the new block's address into its copy.
    uint64_t devicePtr;
};

// Free (8 bytes).
struct FreeData {
    uint64_t devicePtr;
};

// FuncRun (16 + 8 x argNum bytes): argNum words follow the two fixed fields.
struct RunData {
    uint64_t argNum;
    uint64_t funcPtr;

    uint64_t* Args() { return reinterpret_cast<uint64_t*>(this + 1); }
    const uint64_t* Args() const { return reinterpret_cast<const uint64_t*>(this + 1); }
};

// MemExchange (32 bytes); addresses and byte counts in the executor's memory.
struct MemExchangeData {
    uint64_t dstAddr;
    uint64_t dstLen;
    uint64_t srcAddr;
    uint64_t srcLen;
};

// Destroy (12 bytes), with the values of the context's InitDevice record.
struct DestroyData {
    uint32_t queueId;
    uint32_t deviceType;
    uint32_t tag;
};

// GetFunc (5 + len bytes): len name characters and a NUL follow the length.
struct GetFuncData {
    uint32_t len;

    char* FuncName() { return reinterpret_cast<char*>(this + 1); }
    const char* FuncName() const { return reinterpret_cast<const char*>(this + 1); }
};

// Heartbeat (4 bytes): always 0.
struct HeartbeatData {
    uint32_t zero;
};

// Fixed part of the variable-length records.
constexpr uint64_t kRunDataHeadSize = sizeof(RunData);
constexpr uint64_t kRunDataArgSize = sizeof(uint64_t);
// Length field plus the name's NUL.
constexpr uint64_t kGetFuncDataOverhead = sizeof(GetFuncData) + 1;

static_assert(sizeof(OffloadOpInitDeviceData) == 128);
static_assert(offsetof(OffloadOpInitDeviceData, version) == 0);
static_assert(offsetof(OffloadOpInitDeviceData, queueId) == 8);
static_assert(offsetof(OffloadOpInitDeviceData, deviceType) == 12);
static_assert(offsetof(OffloadOpInitDeviceData, tag) == 16);
static_assert(offsetof(OffloadOpInitDeviceData, appName) == 20);
static_assert(sizeof(OffloadOpInitDeviceData::appName) == 101);
static_assert(offsetof(OffloadOpInitDeviceData, reserved) == 121);

static_assert(sizeof(ImageInfoTy) == 124);
static_assert(offsetof(ImageInfoTy, size) == 0);
static_assert(offsetof(ImageInfoTy, num) == 4);
static_assert(offsetof(ImageInfoTy, md) == 8);
static_assert(offsetof(ImageInfoTy, name) == 40);
static_assert(sizeof(ImageInfoTy::name) == 84);
static_assert(sizeof(LoadImageData) == 248);

static_assert(sizeof(AllocData) == 16 && offsetof(AllocData, devicePtr) == 8);
static_assert(sizeof(FreeData) == 8);
static_assert(sizeof(RunData) == 16 && offsetof(RunData, funcPtr) == 8);
static_assert(sizeof(MemExchangeData) == 32);
static_assert(offsetof(MemExchangeData, dstLen) == 8);
static_assert(offsetof(MemExchangeData, srcAddr) == 16);
static_assert(offsetof(MemExchangeData, srcLen) == 24);
static_assert(sizeof(DestroyData) == 12);
static_assert(offsetof(DestroyData, deviceType) == 4 && offsetof(DestroyData, tag) == 8);
static_assert(sizeof(GetFuncData) == 4);
static_assert(sizeof(HeartbeatData) == 4);

}  // namespace Zok::Offload
