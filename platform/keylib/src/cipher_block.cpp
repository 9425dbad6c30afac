/*
 * Writes and checks the fixed start of a cipher block (magic, format version, algorithm, domain,
 * key id and plain length), all little-endian.
 */
#include "cipher_block.h"

#include <cstring>

#include "byte_order.h"

namespace Keylib {
namespace {

constexpr uint8_t kMagic[4] = {'R', 'U', 'V', 'B'};
constexpr uint16_t kVersion = 1;

}  // namespace

void WriteBlockHead(const BlockHead& head, uint8_t* block)
{
    std::memcpy(block, kMagic, sizeof(kMagic));
    PutLe<uint16_t>(block + 4, kVersion);
    PutLe<uint16_t>(block + 6, static_cast<uint16_t>(head.algorithm));
    PutLe<uint32_t>(block + 8, head.domain);
    PutLe<uint32_t>(block + 12, head.keyId);
    PutLe<uint32_t>(block + 16, head.plainLength);
}

bool ReadBlockHead(const uint8_t* block, size_t blockLength, BlockHead& head)
{
    if (block == nullptr || blockLength < kBlockOverhead || std::memcmp(block, kMagic, sizeof(kMagic)) != 0 ||
        GetLe<uint16_t>(block + 4) != kVersion) {
        return false;
    }
    // The algorithm is only copied out; ReadBlockHead accepts any value here.
    head.algorithm = GetLe<uint16_t>(block + 6);
    head.domain = GetLe<uint32_t>(block + 8);
    head.keyId = GetLe<uint32_t>(block + 12);
    head.plainLength = GetLe<uint32_t>(block + 16);
    // The block must be exactly 48 + n bytes: plainLength 100 needs blockLength 148, so 147 or 149
    // fails. The earlier length check keeps the subtraction from wrapping.
    return blockLength - kBlockOverhead == head.plainLength;
}

}  // namespace Keylib
