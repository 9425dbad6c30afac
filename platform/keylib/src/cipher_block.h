// Layout of one cipher block (little-endian), version 1:
//   0   4  magic "RUVB"
//   4   2  format version (1)
//   6   2  algorithm (9: AES-256-GCM)
//   8   4  domain
//   12  4  master-key id
//   16  4  plain length n
//   20  12 nonce
//   32  n  cipher text
//   32+n 16 GCM tag over the head (bytes 0..31) and the cipher text
// The block's length is always 48 + n, so a block tells its own size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Keylib {

constexpr size_t kBlockHeadLength = 32;
constexpr size_t kBlockNonceOffset = 20;
constexpr size_t kBlockNonceLength = 12;
constexpr size_t kBlockTagLength = 16;
constexpr size_t kBlockOverhead = kBlockHeadLength + kBlockTagLength;

struct BlockHead {
    uint32_t algorithm = 0;
    uint32_t domain = 0;
    uint32_t keyId = 0;
    uint32_t plainLength = 0;
};

// Writes the head; the nonce bytes are left to the caller.
void WriteBlockHead(const BlockHead& head, uint8_t* block);

// False when the bytes do not start a version-1 block whose length is
// exactly blockLength.
bool ReadBlockHead(const uint8_t* block, size_t blockLength, BlockHead& head);

}  // namespace Keylib
