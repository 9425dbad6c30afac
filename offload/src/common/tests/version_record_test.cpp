/*
 * Checks the version record: its byte layout, its packing into a 64-bit word and back, the
 * process's own record, and how the compatibility check ranks a mismatch. Building from the link's
 * bytes keeps the link fields and replaces the offload fields whatever they held. The offload
 * major is compared before the link major, so it decides the status when both differ.
 */
#include "version_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace Zok::Offload {
namespace {

std::vector<uint8_t> BytesOf(const VersionRecord& version)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&version);
    return std::vector<uint8_t>(bytes, bytes + sizeof(version));
}

TEST(OffloadVersionRecord, ProcessRecordIsLink130AndOffload130)
{
    const VersionRecord& version = GetVersionRecord();
    // Link minor and major, then offload minor and major, are 3, 1, 3, 1, and both patches are
    // zero.
    EXPECT_EQ(BytesOf(version), (std::vector<uint8_t>{3, 1, 3, 1, 0, 0, 0, 0}));
    EXPECT_EQ(VersionToData64(version), 0x0000000001030103ULL);
    // The same object is returned on every call, so the record is built only once.
    EXPECT_EQ(&GetVersionRecord(), &version);
}

TEST(OffloadVersionRecord, LinkPartIsCopiedAndOffloadPartIsOurs)
{
    // Whatever the link reports in the offload bytes is replaced.
    const uint8_t link[8] = {9, 2, 0xee, 0xee, 0x34, 0x12, 0xee, 0xee};
    VersionRecord version = BuildVersionRecord(link);
    // Bytes 4 and 5 (0x34, 0x12) give linkPatch 0x1234. The offload fields are overwritten with 3,
    // 1 and patch 0, whatever the link put there.
    EXPECT_EQ(BytesOf(version), (std::vector<uint8_t>{9, 2, 3, 1, 0x34, 0x12, 0, 0}));
    EXPECT_EQ(version.linkPatch, 0x1234);
}

TEST(OffloadVersionRecord, Data64RoundTripPutsByteZeroLow)
{
    VersionRecord version{0x11, 0x22, 0x33, 0x44, 0x6655, 0x8877};
    uint64_t word = VersionToData64(version);
    // Byte 0 (0x11) becomes the lowest byte of the word and byte 7 (0x88) the highest.
    EXPECT_EQ(word, 0x8877665544332211ULL);
    EXPECT_EQ(BytesOf(VersionFromData64(word)), BytesOf(version));
}

TEST(OffloadVersionRecord, OffloadMajorWinsOverLinkMajor)
{
    const VersionRecord device{3, 1, 3, 1, 0, 0};
    struct Case {
        const char* what;
        VersionRecord host;
        ZokOffloadStatus expected;
    } cases[] = {
        {"same", {3, 1, 3, 1, 0, 0}, ZOK_SUCCESS},
        {"minors and patches differ", {7, 1, 0, 1, 5, 9}, ZOK_SUCCESS},
        {"link major differs", {3, 2, 3, 1, 0, 0}, ZOK_ERROR_LINK_VERSION},
        {"offload major differs", {3, 1, 3, 2, 0, 0}, ZOK_ERROR_OFFLOAD_VERSION},
        {"both majors differ", {3, 0, 3, 0, 0, 0}, ZOK_ERROR_OFFLOAD_VERSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Offload majors are compared first, so "both majors differ" yields the offload error.
        EXPECT_EQ(CheckVersionCompatible(c.host, device), c.expected);
    }
    // The numeric values are pinned, as they are what an answer carries.
    EXPECT_EQ(ZOK_ERROR_LINK_VERSION, 2010);
    EXPECT_EQ(ZOK_ERROR_OFFLOAD_VERSION, 2011);
}

}  // namespace
}  // namespace Zok::Offload
