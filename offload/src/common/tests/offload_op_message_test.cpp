/*
 * Tests the creation and release of operation messages and of the variable RunData and GetFuncData
 * records, the setters for the application name and image information, and the SHA-256 digest with
 * its hex form. Create hands out heap records through an out-parameter, and Free releases them,
 * including null. Message ids come from a counter shared by the whole process, so the first-id
 * test runs in a child process and the thread test checks only that ids are unique. Failure paths
 * are checked for their status, for leaving the out-parameter or record unchanged, and for the log
 * line they write, read back through TestLog's Mark and Since.
 */
#include "offload_op_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "offload_test_log.h"

namespace Zok::Offload {
namespace {

// The size argument lets a variable record be compared past sizeof(T), up to the length its size
// function reports.
template <typename T>
std::vector<uint8_t> BytesOf(const T& record, size_t size = sizeof(T))
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(bytes, bytes + size);
}

TEST(OffloadOpMessageCreate, FirstMessageOfAProcessHasIdZero)
{
    // A fresh process: the counter has not moved yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_EXIT runs the block in a child process; the threadsafe style re-executes the test
    // binary, so no earlier Create has moved the id counter. The exit code carries the verdict
    // back.
    EXPECT_EXIT(
        {
            OffloadOpMessage* first = nullptr;
            OffloadOpMessage* second = nullptr;
            bool ok = Create(0, OFFLOAD_OP_HEARTBEAT, first) == ZOK_SUCCESS &&
                      Create(4, OFFLOAD_OP_HEARTBEAT, second) == ZOK_SUCCESS;
            int code = ok && first->msgId == 0 && second->msgId == 1 ? 0 : 1;
            Free(first);
            Free(second);
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OffloadOpMessageCreate, WritesHeaderAndNextId)
{
    OffloadOpMessage* a = nullptr;
    OffloadOpMessage* b = nullptr;
    ASSERT_EQ(Create(16, OFFLOAD_OP_ALLOC, a), ZOK_SUCCESS);
    ASSERT_EQ(Create(0, OFFLOAD_OP_FUNC_RUN + kMultiPacketTypeOffset, b), ZOK_SUCCESS);
    // The type is stored as given, offset included, so the header must carry exactly 102 and 1128.
    EXPECT_EQ(a->offloadOpType, 102u);
    EXPECT_EQ(b->offloadOpType, 1128u);
    // b was created right after a on the same thread, so its id is the next one.
    EXPECT_EQ(b->msgId, a->msgId + 1);
    // The header is the first 8 bytes: type, then id, little-endian.
    uint8_t raw[8];
    std::memcpy(raw, a, sizeof(raw));
    uint32_t type = 0;
    uint32_t id = 0;
    std::memcpy(&type, raw, 4);
    std::memcpy(&id, raw + 4, 4);
    EXPECT_EQ(type, 102u);
    EXPECT_EQ(id, a->msgId);
    // All 16 data bytes are ours to write (the sanitizer build checks the size).
    std::memset(a->Data(), 0xee, 16);
    EXPECT_EQ(Free(a), ZOK_SUCCESS);
    EXPECT_EQ(Free(b), ZOK_SUCCESS);
    // Free accepts a null message and still reports success.
    EXPECT_EQ(Free(static_cast<OffloadOpMessage*>(nullptr)), ZOK_SUCCESS);
}

TEST(OffloadOpMessageCreate, ThreadsGetDistinctIds)
{
    // 8 threads times 500 creates gives 4000 ids. A duplicate from a racing counter would leave
    // the set with fewer than 4000 entries.
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    std::vector<std::vector<uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends only to its own vector, so the lists need no lock; they are merged
        // after every join.
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kPerThread; ++i) {
                OffloadOpMessage* msg = nullptr;
                if (Create(4, OFFLOAD_OP_HEARTBEAT, msg) == ZOK_SUCCESS) {
                    ids[t].push_back(msg->msgId);
                    Free(msg);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<uint32_t> unique;
    for (const auto& list : ids) {
        unique.insert(list.begin(), list.end());
    }
    EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(OffloadRunDataCreate, LaysOutCountFunctionAndWords)
{
    uint64_t words[3] = {0x0102030405060708ULL, 0, 0xffffffffffffffffULL};
    RunData* runData = nullptr;
    ASSERT_EQ(Create(RunRequest{0x0000aabbccddeeffULL, words, 3}, runData), ZOK_SUCCESS);
    // 16 bytes of head (argument count and function address) plus 8 bytes per word: 16 + 3 × 8 =
    // 40.
    ASSERT_EQ(GetRunDataSize(*runData), 40u);
    // The count 3 as an 8-byte little-endian value, then the address 0x0000aabbccddeeff low byte
    // first, then the three words byte for byte.
    std::vector<uint8_t> expected = {3, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0, 0};
    const auto* wordBytes = reinterpret_cast<const uint8_t*>(words);
    expected.insert(expected.end(), wordBytes, wordBytes + sizeof(words));
    EXPECT_EQ(BytesOf(*runData, 40), expected);
    Free(runData);

    RunData* empty = nullptr;
    // With no words the record is only the 16-byte head, and a null word pointer is accepted when
    // the count is zero.
    ASSERT_EQ(Create(RunRequest{7, nullptr, 0}, empty), ZOK_SUCCESS);
    EXPECT_EQ(GetRunDataSize(*empty), 16u);
    EXPECT_EQ(empty->argNum, 0u);
    EXPECT_EQ(empty->funcPtr, 7u);
    Free(empty);
    Free(static_cast<RunData*>(nullptr));
}

TEST(OffloadRunDataCreate, RefusesImpossibleRequestsAndKeepsOutParameter)
{
    // A non-null sentinel shows that a refused request leaves the out-parameter as it was.
    RunData* keep = reinterpret_cast<RunData*>(0x1);
    // Words promised but none given.
    EXPECT_EQ(Create(RunRequest{7, nullptr, 2}, keep), ZOK_ERROR_MEMCPY);
    // A count whose size does not fit in memory.
    EXPECT_EQ(Create(RunRequest{7, nullptr, ~0ULL}, keep), ZOK_ERROR_ALLOC);
    EXPECT_EQ(keep, reinterpret_cast<RunData*>(0x1));
}

TEST(OffloadGetFuncDataCreate, LaysOutLengthNameAndNul)
{
    GetFuncData* data = nullptr;
    ASSERT_EQ(Create(NameRequest{"entry", 5}, data), ZOK_SUCCESS);
    // 4-byte length, 5 name bytes and a NUL: 4 + 5 + 1 = 10.
    EXPECT_EQ(GetFuncDataSize(*data), 10u);
    std::vector<uint8_t> expected = {5, 0, 0, 0, 'e', 'n', 't', 'r', 'y', 0};
    EXPECT_EQ(BytesOf(*data, 10), expected);
    Free(data);
    Free(static_cast<GetFuncData*>(nullptr));
}

TEST(OffloadGetFuncDataCreate, NameShorterThanLengthFitsLongerIsRefused)
{
    GetFuncData* data = nullptr;
    // len keeps the requested 8, while only "abc" and its NUL are copied; a name longer than len
    // is refused instead.
    ASSERT_EQ(Create(NameRequest{"abc", 8}, data), ZOK_SUCCESS);
    EXPECT_EQ(data->len, 8u);
    EXPECT_STREQ(data->FuncName(), "abc");
    Free(data);

    size_t mark = OffloadTest::TestLog::Get().Mark();
    GetFuncData* keep = nullptr;
    EXPECT_EQ(Create(NameRequest{"toolong", 3}, keep), ZOK_ERROR_MEMCPY);
    EXPECT_EQ(keep, nullptr);
    EXPECT_NE(OffloadTest::TestLog::Get().Since(mark).find(
                  "Fail to memcpy for creating getFuncData, funcName is toolong, Len is 3"),
              std::string::npos);
}

TEST(OffloadSetAppName, AcceptsUpTo100Characters)
{
    OffloadOpInitDeviceData data{};
    // The name starts at offset 20 of the record, so a 100-character name puts its NUL at 20 + 100
    // = 120, which is checked below.
    std::string name(100, 'a');
    ASSERT_EQ(SetAppName(data, name), ZOK_SUCCESS);
    EXPECT_EQ(std::string(data.appName), name);
    EXPECT_EQ(BytesOf(data)[120], 0);

    OffloadOpInitDeviceData before{};
    // Filling with 0x33 makes any write by the refused call visible in the byte comparison.
    std::memset(&before, 0x33, sizeof(before));
    OffloadOpInitDeviceData after = before;
    size_t mark = OffloadTest::TestLog::Get().Mark();
    EXPECT_EQ(SetAppName(after, std::string(101, 'b')), ZOK_ERROR_APP_NAME);
    EXPECT_EQ(BytesOf(after), BytesOf(before));
    EXPECT_NE(OffloadTest::TestLog::Get().Since(mark).find("app name error"), std::string::npos);

    OffloadOpInitDeviceData empty{};
    // An empty name still writes the terminating NUL over the x's.
    std::memset(empty.appName, 'x', sizeof(empty.appName));
    EXPECT_EQ(SetAppName(empty, ""), ZOK_SUCCESS);
    EXPECT_EQ(empty.appName[0], '\0');
}

TEST(OffloadSetImageInfo, FillsTheIndexedRecord)
{
    LoadImageData data{};
    unsigned char md[kDigestLen];
    for (uint32_t i = 0; i < kDigestLen; ++i) {
        md[i] = static_cast<unsigned char>(i + 1);
    }
    // Index 1 with an 83-character name: the name starts at 164, so its NUL lands at 164 + 83 =
    // 247, the last byte of the 248-byte record. 84 characters are refused further down.
    ASSERT_EQ(SetImageInfo(&data, 1, 0x01020304, 0, md, std::string(83, 'j')), ZOK_SUCCESS);
    std::vector<uint8_t> bytes = BytesOf(data);
    // Record 0 untouched, record 1 from byte 124: size, num, digest, name, NUL.
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 124, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 124, bytes.begin() + 132),
              (std::vector<uint8_t>{4, 3, 2, 1, 0, 0, 0, 0}));
    EXPECT_EQ(std::memcmp(bytes.data() + 132, md, kDigestLen), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 164)), std::string(83, 'j'));
    EXPECT_EQ(bytes[164 + 83], 0);

    // Index 0 with num 2 and an empty name, which leaves just the NUL.
    ASSERT_EQ(SetImageInfo(&data, 0, 10, 2, md, ""), ZOK_SUCCESS);
    EXPECT_EQ(data.images[0].num, 2u);
    EXPECT_EQ(data.images[0].name[0], '\0');
}

TEST(OffloadSetImageInfo, RefusesIndexAndLongName)
{
    LoadImageData data{};
    unsigned char md[kDigestLen] = {};
    // Only indexes 0 and 1 exist.
    EXPECT_EQ(SetImageInfo(&data, 2, 1, 1, md, "ok.jar"), ZOK_ERROR_IMAGE_INDEX);
    size_t mark = OffloadTest::TestLog::Get().Mark();
    // An 84-character name is refused for either index, each refusal logs the line once, and the
    // zero check below shows nothing was written.
    EXPECT_EQ(SetImageInfo(&data, 0, 1, 1, md, std::string(84, 'n')), ZOK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(SetImageInfo(&data, 1, 1, 1, md, std::string(84, 'n')), ZOK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(OffloadTest::TestLog::Count(OffloadTest::TestLog::Get().Since(mark), "invalid jar name"), 2u);
    std::vector<uint8_t> bytes = BytesOf(data);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
}

TEST(OffloadMessageDigest, Sha256OfKnownInput)
{
    const char text[] = "abc";
    unsigned char md[kDigestLen];
    // The length 3 leaves out the string's NUL, so exactly "abc" is hashed.
    ASSERT_EQ(GenMessageDigest(DataRange{text, 3}, md), ZOK_SUCCESS);
    std::string hex;
    ASSERT_EQ(MDToStr(md, hex), ZOK_SUCCESS);
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // A null pointer with length zero is accepted and hashes as empty input.
    ASSERT_EQ(GenMessageDigest(DataRange{nullptr, 0}, md), ZOK_SUCCESS);
    hex.clear();
    MDToStr(md, hex);
    EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(OffloadMessageDigest, HexKeepsLeadingZeroAndAppends)
{
    unsigned char md[kDigestLen];
    std::memset(md, 0xff, sizeof(md));
    md[0] = 0x0a;
    std::string out = "digest=";
    // Two lowercase digits per byte keep the leading zero of 0x0a, and the hex is appended to what
    // out already holds: 7 + 64 characters.
    ASSERT_EQ(MDToStr(md, out), ZOK_SUCCESS);
    EXPECT_EQ(out, "digest=0a" + std::string(62, 'f'));
    // A null digest is refused.
    EXPECT_NE(MDToStr(nullptr, out), ZOK_SUCCESS);
}

}  // namespace
}  // namespace Zok::Offload
