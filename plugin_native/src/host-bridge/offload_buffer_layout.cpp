/*
 * Sizes and fills the host's offload buffer: OffloadBufferSizes gives inLen and the whole size,
 * the caller provides that many bytes, and LayOutOffloadBuffer writes the header, both strings
 * with their zero bytes, the arguments and the out part into them; BKDRHash hashes text.
 */
#include "offload_buffer_layout.h"

#include <climits>

#include "offload_buffer.h"
#include "zok_securec.h"

namespace jni {

bool OffloadBufferSizes(int64_t len1, int64_t len2, int64_t argsLen, int32_t& inLen, int32_t& total)
{
    if (len1 < 0 || len2 < 0 || argsLen < 0) {
        return false;
    }
    // Summed in 64 bits, one zero byte per string. Example: len1 3, len2 4, argsLen 10 give in =
    // 19, and total is 19 plus kOffloadBufferOverhead.
    int64_t in = len1 + 1 + len2 + 1 + argsLen;
    int64_t whole = in + static_cast<int64_t>(kOffloadBufferOverhead);
    if (whole > INT32_MAX) {
        return false;
    }
    inLen = static_cast<int32_t>(in);
    total = static_cast<int32_t>(whole);
    return true;
}

bool LayOutOffloadBuffer(char* memory, int32_t total, const char* text1, int32_t len1, const char* text2,
                         int32_t len2, const void* args, int32_t argsLen, int32_t& outOffset)
{
    auto* in = reinterpret_cast<OffloadInTy*>(memory);
    in->magic = kOffloadInMagic;
    in->len1 = len1 + 1;
    in->len2 = len2 + 1;
    in->argsLen = argsLen;
    size_t room = static_cast<size_t>(total);
    size_t offset = kOffloadInHeaderSize;
    const struct {
        const void* from;
        size_t size;
    } pieces[] = {{text1, static_cast<size_t>(len1) + 1}, {text2, static_cast<size_t>(len2) + 1},
                  {args, static_cast<size_t>(argsLen)}};
    for (const auto& piece : pieces) {
        // offset <= room is tested first so room - offset cannot wrap below zero.
        bool copied = offset <= room && Zok::BoundedCopy(memory + offset, room - offset, piece.from, piece.size) == EOK;
        if (!copied) {
            outOffset = static_cast<int32_t>(offset);
            return false;
        }
        offset += piece.size;
    }
    if (offset + sizeof(OffloadOutTy) > room) {
        outOffset = static_cast<int32_t>(offset);
        return false;
    }
    outOffset = static_cast<int32_t>(offset);
    auto* out = reinterpret_cast<OffloadOutTy*>(memory + offset);
    out->magic = kOffloadOutMagic;
    out->length = kOutLengthUnread;
    out->result = 0;
    out->clean = 0;
    return true;
}

uint32_t BKDRHash(const char* text)
{
    return BKDRHash(text, UINT64_MAX);
}

uint32_t BKDRHash(const char* text, uint64_t size)
{
    constexpr uint32_t kSeed = 131;
    uint32_t hash = 0;
    // Example "ab": 97, then 97 * 131 + 98 = 12805; a zero or negative byte ends the loop.
    for (uint64_t i = 0; i < size && static_cast<signed char>(text[i]) > 0; ++i) {
        hash = hash * kSeed + static_cast<uint32_t>(static_cast<signed char>(text[i]));
    }
    return hash & 0x7fffffff;
}

}  // namespace jni
