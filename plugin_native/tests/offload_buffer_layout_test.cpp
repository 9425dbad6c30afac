// The offload buffer as the host lays it out, byte for byte, and the text
// hash that names an application after its jar.
#include "offload_buffer_layout.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "offload_buffer.h"

namespace {

struct Laid {
    std::vector<char> bytes;
    int32_t inLen = 0;
    int32_t outOffset = 0;
};

Laid LayOut(const std::string& first, const std::string& second, const std::vector<char>& args)
{
    Laid laid;
    int32_t total = 0;
    EXPECT_TRUE(jni::OffloadBufferSizes(first.size(), second.size(), args.size(), laid.inLen, total));
    laid.bytes.assign(static_cast<size_t>(total), '\x7f');
    EXPECT_TRUE(jni::LayOutOffloadBuffer(laid.bytes.data(), total, first.c_str(), first.size(), second.c_str(),
                                         second.size(), args.data(), args.size(), laid.outOffset));
    return laid;
}

template <typename T>
T At(const Laid& laid, size_t offset)
{
    T value;
    std::memcpy(&value, laid.bytes.data() + offset, sizeof(value));
    return value;
}

TEST(OffloadBufferLayoutTest, EmptyStringsAndNoArgumentsMakeFortyTwoBytes)
{
    Laid laid = LayOut("", "", {});
    EXPECT_EQ(laid.inLen, 2);
    EXPECT_EQ(laid.bytes.size(), 42u);
    EXPECT_EQ(laid.outOffset, 18);
    EXPECT_EQ(At<uint32_t>(laid, 0), 0x1234u);
    EXPECT_EQ(At<int32_t>(laid, 4), 1);
    EXPECT_EQ(At<int32_t>(laid, 8), 1);
    EXPECT_EQ(At<int32_t>(laid, 12), 0);
    EXPECT_EQ(laid.bytes[16], '\0');
    EXPECT_EQ(laid.bytes[17], '\0');
    EXPECT_EQ(At<uint32_t>(laid, 18), 0x4321u);
    EXPECT_EQ(At<int32_t>(laid, 22), -1);
    EXPECT_EQ(At<uint64_t>(laid, 26), 0u);
    EXPECT_EQ(At<uint64_t>(laid, 34), 0u);
}

// Strings of 5 and 3 characters (6 and 4 with their zero bytes) and three
// argument bytes: the out part begins unaligned at 29, its result at 37.
TEST(OffloadBufferLayoutTest, OutPartFollowsTheArgumentsWithoutPadding)
{
    Laid laid = LayOut("hello", "abc", {1, 2, 3});
    EXPECT_EQ(laid.outOffset, 29);
    EXPECT_EQ(laid.bytes.size(), 29u + 24u);
    EXPECT_EQ(std::string(laid.bytes.data() + 16, 6), std::string("hello\0", 6));
    EXPECT_EQ(std::string(laid.bytes.data() + 22, 4), std::string("abc\0", 4));
    EXPECT_EQ(std::vector<char>(laid.bytes.begin() + 26, laid.bytes.begin() + 29), (std::vector<char>{1, 2, 3}));
    EXPECT_EQ(At<uint32_t>(laid, 29), 0x4321u);
    EXPECT_EQ(offsetof(OffloadOutTy, result), 8u);
    auto* out = reinterpret_cast<OffloadOutTy*>(laid.bytes.data() + laid.outOffset);
    out->result = 0x1122334455667788ull;
    EXPECT_EQ(At<uint64_t>(laid, 37), 0x1122334455667788ull);
}

TEST(OffloadBufferLayoutTest, SizesThatDoNotFitAreRefused)
{
    int32_t inLen = 0;
    int32_t total = 0;
    const int64_t largest = INT32_MAX - 40 - 2;
    EXPECT_TRUE(jni::OffloadBufferSizes(0, 0, largest, inLen, total));
    EXPECT_EQ(total, INT32_MAX);
    EXPECT_FALSE(jni::OffloadBufferSizes(0, 0, largest + 1, inLen, total));
    EXPECT_FALSE(jni::OffloadBufferSizes(INT32_MAX, INT32_MAX, 0, inLen, total));
    // A heap buffer reports no capacity: a negative count.
    EXPECT_FALSE(jni::OffloadBufferSizes(1, 1, -1, inLen, total));
}

TEST(OffloadBufferLayoutTest, TooSmallMemoryIsRefused)
{
    std::vector<char> memory(40);
    int32_t outOffset = 0;
    EXPECT_FALSE(jni::LayOutOffloadBuffer(memory.data(), memory.size(), "", 0, "", 0, nullptr, 0, outOffset));
}

TEST(OffloadBufferLayoutTest, BkdrHash)
{
    EXPECT_EQ(jni::BKDRHash("abc"), 1677554u);
    EXPECT_EQ(jni::BKDRHash(""), 0u);
    EXPECT_EQ(jni::BKDRHash("\x80" "abc"), 0u);
    // Stops at the first byte of 0x80 or more.
    EXPECT_EQ(jni::BKDRHash("abc\xC3\xA9xyz"), 1677554u);
    // Every jar begins so: all jars hash alike.
    const char jarHead[] = {0x50, 0x4B, 0x03, 0x04, 0x14, 0x00, 0x08, 0x00};
    EXPECT_EQ(jni::BKDRHash(jarHead, sizeof(jarHead)), 106332404u);
    // Bounded by the size: no zero byte needed.
    EXPECT_EQ(jni::BKDRHash("abcdef", 3), 1677554u);
}

}  // namespace
