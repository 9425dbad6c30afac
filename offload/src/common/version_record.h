// Which link and offload protocol versions a process speaks. The host sends
// its record with InitDevice and GetDeviceInfo; the device compares it with
// its own and answers with its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zok_offload_status.h"

namespace Zok::Offload {

struct VersionRecord {
    uint8_t linkMinor;
    uint8_t linkMajor;
    uint8_t offloadMinor;
    uint8_t offloadMajor;
    uint16_t linkPatch;
    uint16_t offloadPatch;
};

static_assert(sizeof(VersionRecord) == 8);
static_assert(offsetof(VersionRecord, linkMinor) == 0);
static_assert(offsetof(VersionRecord, linkMajor) == 1);
static_assert(offsetof(VersionRecord, offloadMinor) == 2);
static_assert(offsetof(VersionRecord, offloadMajor) == 3);
static_assert(offsetof(VersionRecord, linkPatch) == 4);
static_assert(offsetof(VersionRecord, offloadPatch) == 6);

// The offload protocol version this code implements: 1.3.0.
constexpr uint8_t kOffloadMajor = 1;
constexpr uint8_t kOffloadMinor = 3;
constexpr uint16_t kOffloadPatch = 0;

// The link part copied from the 8 bytes at linkRecord, the offload part ours.
VersionRecord BuildVersionRecord(const void* linkRecord);

// The process's record, built once from the link library's version.
const VersionRecord& GetVersionRecord();

// Device-side rule for a host's record: 2011 when the offload majors differ,
// else 2010 when the link majors differ, else 0. Minors and patches never count.
ZokOffloadStatus CheckVersionCompatible(const VersionRecord& host, const VersionRecord& device);

// The record as the 64-bit result word of an answer: byte 0 in the low byte.
uint64_t VersionToData64(const VersionRecord& version);
VersionRecord VersionFromData64(uint64_t word);

}  // namespace Zok::Offload
