// The link version both ends report and compare (GetQueue carries the major).
#pragma once

#include <cstdint>

namespace Zok::Offload::Socket {

// Link version 1.3.0.
constexpr uint8_t kLinkVersionMajor = 1;
constexpr uint8_t kLinkVersionMinor = 3;
constexpr uint16_t kLinkVersionPatch = 0;
// Size of the version record (VersionRecord layout: link minor, link major,
// offload minor, offload major, link patch u16, offload patch u16).
constexpr int kLinkVersionRecordSize = 8;

// The record's major byte; the host puts it into byte 0 of a GetQueue payload.
uint8_t GetLinkMajorVersion();

}  // namespace Zok::Offload::Socket

// Process-wide 8-byte version record, built once on first use and never
// changed: 03 01 00 00 00 00 00 00 (only the link fields are set; the
// link patch is little-endian). Exported by both link libraries.
const void* ZokLinkGetVersion();
