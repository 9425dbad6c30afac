/*
 * Checks the byte layout of the offload operation records. Each test fills a record, builds the
 * bytes it expects and compares the two vectors whole, so a shifted field or a stray non-zero byte
 * shows up as a mismatch. BytesOf copies an object's raw bytes. Expected starts as a zeroed
 * buffer, and chained Put and Text calls place little-endian values and characters at fixed
 * offsets. The variable-length records are built in aligned stack buffers, so their tails, reached
 * through Args and FuncName, can be seen right after the fixed head.
 */
#include "offload_op_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace Zok::Offload {
namespace {

// Copies exactly sizeof(T) bytes, so any padding inside the record also takes part in the
// comparison.
template <typename T>
std::vector<uint8_t> BytesOf(const T& record)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(bytes, bytes + sizeof(T));
}

// Expected bytes of a record: zero, with little-endian values placed at offsets.
class Expected {
public:
    explicit Expected(size_t size) : bytes(size, 0) {}
    // Writes the low width bytes of value, least significant first. For example, Put(8, 400, 4)
    // writes 0x90, 0x01, 0, 0 at offsets 8 to 11. at() throws on an offset past the end, so a
    // wrong expected layout fails the test instead of writing out of bounds.
    Expected& Put(size_t offset, uint64_t value, size_t width)
    {
        for (size_t i = 0; i < width; ++i) {
            bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
        }
        return *this;
    }
    // Copies the characters without their NUL; the byte that follows stays zero from construction.
    Expected& Text(size_t offset, const char* text)
    {
        std::memcpy(&bytes.at(offset), text, std::strlen(text));
        return *this;
    }
    std::vector<uint8_t> bytes;
};

TEST(OffloadOpData, InitDeviceRecordBytes)
{
    OffloadOpInitDeviceData data{};
    data.version = VersionRecord{3, 1, 3, 1, 0x0201, 0x0403};
    data.queueId = 400;
    data.deviceType = 0x11223344;
    data.tag = 2147483646;
    std::strcpy(data.appName, "app");
    Expected expected(128);
    // The version's eight bytes 03 01 03 01 01 02 03 04, read as one little-endian word, give
    // 0x0403020101030103. Queue id, device type and tag follow as 4-byte fields, and the name
    // starts at offset 20 in the 128-byte record.
    expected.Put(0, 0x0403020101030103ULL, 8).Put(8, 400, 4).Put(12, 0x11223344, 4).Put(16, 2147483646, 4)
        .Text(20, "app");
    EXPECT_EQ(BytesOf(data), expected.bytes);
}

TEST(OffloadOpData, LoadImageRecordBytes)
{
    LoadImageData data{};
    data.images[kImageInfoCImage].size = 0xa0b0c0d0;
    data.images[kImageInfoCImage].num = 5;
    data.images[kImageInfoJar].size = 77;
    std::memset(data.images[kImageInfoJar].md, 0xcd, kDigestLen);
    std::strcpy(data.images[kImageInfoJar].name, "app.jar");
    Expected expected(248);
    // The record holds two 124-byte image entries, each with size at +0, num at +4, the digest at
    // +8 and the name at +40. The jar entry's fields therefore fall at 124, 128, 132 and 164.
    expected.Put(0, 0xa0b0c0d0, 4).Put(4, 5, 4).Put(124, 77, 4).Text(164, "app.jar");
    for (size_t i = 0; i < kDigestLen; ++i) {
        expected.Put(132 + i, 0xcd, 1);
    }
    EXPECT_EQ(BytesOf(data), expected.bytes);
}

TEST(OffloadOpData, FixedRecordsBytes)
{
    AllocData alloc{0x0000000100000010ULL, 0};
    EXPECT_EQ(BytesOf(alloc), Expected(16).Put(0, 0x0000000100000010ULL, 8).bytes);
    // The executor reads the low 32 bits of the size as a signed count.
    int32_t count = 0;
    std::memcpy(&count, &alloc, sizeof(count));
    // 0x0000000100000010 has 0x10 as its low 32 bits, so the count read this way is 16 and the
    // high word plays no part.
    EXPECT_EQ(count, 16);

    FreeData freeData{0x7f0000001000ULL};
    EXPECT_EQ(BytesOf(freeData), Expected(8).Put(0, 0x7f0000001000ULL, 8).bytes);

    MemExchangeData exchange{1, 2, 3, 4};
    EXPECT_EQ(BytesOf(exchange), Expected(32).Put(0, 1, 8).Put(8, 2, 8).Put(16, 3, 8).Put(24, 4, 8).bytes);

    DestroyData destroy{9, 1, 0x01000000};
    EXPECT_EQ(BytesOf(destroy), Expected(12).Put(0, 9, 4).Put(4, 1, 4).Put(8, 0x01000000, 4).bytes);

    HeartbeatData heartbeat{};
    // A value-initialised heartbeat is four zero bytes.
    EXPECT_EQ(BytesOf(heartbeat), Expected(4).bytes);
}

TEST(OffloadOpData, VariableRecordsPlaceTheirTailsAfterTheHead)
{
    // Aligned to 8 because the buffer is reinterpreted as RunData, whose head is two 8-byte
    // fields. The 32 bytes hold that 16-byte head plus two 8-byte arguments.
    alignas(8) uint8_t run[32] = {};
    auto* runData = reinterpret_cast<RunData*>(run);
    runData->argNum = 2;
    runData->funcPtr = 0x1000;
    runData->Args()[0] = 0xaa;
    runData->Args()[1] = 0xbb;
    EXPECT_EQ(std::vector<uint8_t>(run, run + 32),
              Expected(32).Put(0, 2, 8).Put(8, 0x1000, 8).Put(16, 0xaa, 8).Put(24, 0xbb, 8).bytes);

    // Nine bytes: the 4-byte length, the four name characters, and the NUL that the 5-byte memcpy
    // also copies.
    alignas(8) uint8_t lookup[9] = {};
    auto* getFunc = reinterpret_cast<GetFuncData*>(lookup);
    getFunc->len = 4;
    std::memcpy(getFunc->FuncName(), "main", 5);
    EXPECT_EQ(std::vector<uint8_t>(lookup, lookup + 9), Expected(9).Put(0, 4, 4).Text(4, "main").bytes);
}

}  // namespace
}  // namespace Zok::Offload
