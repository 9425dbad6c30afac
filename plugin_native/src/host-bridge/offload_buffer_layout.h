// The host's side of the offload buffer: its sizes and its bytes, laid out
// exactly as the device call-out reads them.
#pragma once

#include <cstdint>

namespace jni {

// Sizes of one call's buffer from the two string lengths (without their zero
// bytes) and the argument count: inLen (strings with their zero bytes and the
// arguments) and the whole buffer, inLen + 40. False when a size does not fit
// a signed 32-bit value or is below 1.
bool OffloadBufferSizes(int64_t len1, int64_t len2, int64_t argsLen, int32_t& inLen, int32_t& total);

// Writes the buffer into memory of total bytes: the in header, string 1 and
// string 2 each with its zero byte, the argument bytes, then the out part
// {0x4321, -1, 0, 0} at outOffset (16 + inLen). False when a copy does not
// fit, with the failing offset in outOffset.
bool LayOutOffloadBuffer(char* memory, int32_t total, const char* text1, int32_t len1, const char* text2,
                         int32_t len2, const void* args, int32_t argsLen, int32_t& outOffset);

// 32-bit text hash: h = h * 131 + byte over the bytes read as signed 8-bit
// values while they are above 0, then h & 0x7fffffff. It stops at the first
// zero byte or the first byte of 0x80 or more.
uint32_t BKDRHash(const char* text);
// The same over at most size bytes.
uint32_t BKDRHash(const char* text, uint64_t size);

}  // namespace jni
