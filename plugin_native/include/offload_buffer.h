// The offload buffer: one Java call as it travels between the host natives
// and the device call-out. The host lays it out in one device allocation,
//   [OffloadInTy header | string 1 | string 2 | argument bytes | OffloadOutTy]
// with no gaps, so the out part starts wherever the in part ends and is in
// general not aligned: both parts are packed records, read and written
// through their members, never through wider loads.
//
// The records live in the global namespace: the device entries are found by
// their link names, which spell out these type names.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the buffer is laid out little-endian");

// In part; its data follows the header directly.
struct __attribute__((packed)) OffloadInTy {
    uint32_t magic;
    // Bytes of string 1 and string 2, each with its terminating zero byte.
    int32_t len1;
    int32_t len2;
    // Argument bytes after string 2 (0 allowed).
    int32_t argsLen;
    char data[];
};

// Out part, 24 bytes, right after the in part's data.
struct __attribute__((packed)) OffloadOutTy {
    uint32_t magic;
    // kOutLengthUnread, kOutLengthFailed, or the number of result bytes.
    int32_t length;
    // Address of the result bytes in the device process (0: none).
    uint64_t result;
    // Address of the result's OffloadCleanInTy in the device process (0: none).
    uint64_t clean;
};

// Handed back by the host so the device can free a result. Only the device
// reads it; the host keeps its address.
struct OffloadCleanInTy {
    uint32_t magic;
    uint64_t buffer;
    // Clean-up bucket holding the record, or kCleanNoBucket.
    uint32_t bucket;
};

// Second argument of the clean entry: the host passes 0, nothing reads it.
struct OffloadCleanOutTy {
};

constexpr uint32_t kOffloadInMagic = 0x1234;
constexpr uint32_t kOffloadOutMagic = 0x4321;
constexpr uint32_t kOffloadCleanMagic = 0x7890;
constexpr uint32_t kCleanNoBucket = 0xFFFFFFFF;

// Written by the host: the device entry never reached its run.
constexpr int32_t kOutLengthUnread = -1;
// Written by the device once both magics were right: the call failed there.
constexpr int32_t kOutLengthFailed = INT32_MIN;

// Header bytes ahead of string 1.
constexpr size_t kOffloadInHeaderSize = 16;
// The out part and the in header together: buffer size = inLen + this.
constexpr size_t kOffloadBufferOverhead = kOffloadInHeaderSize + 24;

static_assert(sizeof(OffloadInTy) == kOffloadInHeaderSize, "in header is 16 bytes");
static_assert(offsetof(OffloadInTy, data) == kOffloadInHeaderSize, "string 1 follows the header");
static_assert(sizeof(OffloadOutTy) == 24 && alignof(OffloadOutTy) == 1, "out part is 24 packed bytes");
static_assert(offsetof(OffloadOutTy, length) == 4 && offsetof(OffloadOutTy, result) == 8 &&
                  offsetof(OffloadOutTy, clean) == 16,
              "out part layout");

// Link names under which the device call-out exports its two entries; the
// host looks them up on the device by these texts.
constexpr const char* kDeviceOffloadEntryName = "_ZN3jni16DeviceJNIOffloadEP11OffloadInTyP12OffloadOutTy";
constexpr const char* kDeviceOffloadCleanEntryName =
    "_ZN3jni21DeviceJNIOffloadCleanEP16OffloadCleanInTyPK17OffloadCleanOutTy";
