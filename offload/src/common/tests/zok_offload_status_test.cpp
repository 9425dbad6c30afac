/*
 * Pins the status table. IsKnownStatus must accept exactly the listed codes over the range -1 to
 * 70000. Each of these codes must have its own non-empty meaning and fit the 16 bits an answer
 * carries, while a gap such as 1009 reads as "unknown status".
 */
#include "zok_offload_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace Zok::Offload {
namespace {

// Every code of the status set: the protocol's, and the link's own failure.
const std::set<ZokOffloadStatus> kAllCodes = {
    0,    1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1010, 1011, 1201, 1202, 1203, 1204, 1206, 1207,
    1208, 1209, 1210, 1211, 1212, 1213, 1401, 1602, 1603, 1801, 1802, 1803, 1804, 1805, 1806, 1807, 1808,
    1809, 1810, 2003, 2004, 2005, 2006, 2009, 2010, 2011, 2013, 2014, 2015, 2201, 2202, 2204, 2205, 2207,
    2208, 2209, 2210, 2211, 2212, 2213, 2214, 2401, 2403, 2405, 2406, 2407, 2408, 2409, 2410, 2411, 2412,
    2413, 2414, 2415, 2416, 2417, 2418, 6001, 6002, 6003, 6201, 65535,
};

TEST(OffloadStatusTable, TableHoldsExactlyTheProtocolCodes)
{
    std::set<ZokOffloadStatus> known;
    // Scanning below 0 and past 65535 shows that the table holds nothing outside the listed set.
    for (ZokOffloadStatus code = -1; code <= 70000; ++code) {
        if (IsKnownStatus(code)) {
            known.insert(code);
        }
    }
    EXPECT_EQ(known, kAllCodes);
}

TEST(OffloadStatusTable, EveryCodeHasItsOwnMeaningAndFitsAnAnswer)
{
    std::set<std::string> meanings;
    for (ZokOffloadStatus code : kAllCodes) {
        SCOPED_TRACE(code);
        // Answers carry the status in 16 bits.
        EXPECT_LT(code, 65536);
        std::string meaning = StatusMeaning(code);
        EXPECT_NE(meaning, "unknown status");
        EXPECT_FALSE(meaning.empty());
        meanings.insert(meaning);
    }
    // Equal sizes mean no two codes share a meaning.
    EXPECT_EQ(meanings.size(), kAllCodes.size());
    EXPECT_STREQ(StatusMeaning(1009), "unknown status");
    EXPECT_STREQ(StatusMeaning(ZOK_ERROR_TARGET_LOST), "the peer is lost");
    EXPECT_STREQ(StatusMeaning(ZOK_ERROR_OFFLOAD_VERSION), "offload major versions differ");
}

}  // namespace
}  // namespace Zok::Offload
