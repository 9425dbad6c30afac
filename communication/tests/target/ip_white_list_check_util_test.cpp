/*
 * Tests the peer address filter: a comma-separated text of IPv4 addresses and prefix blocks is
 * loaded with AddAndUpdateCheckList, and IsLegalIpAddress then admits or refuses peers by it.
 * Parameterised cases cover lists that load, with the peers each one admits or refuses, and
 * malformed lists that fail with -1, with the log lines read between LinkTestLog's Mark and Since.
 * Plain tests cover a fresh checker, the check switch, Clean, and reloads: a failed reload keeps
 * the previous list, a good one replaces it, and neither refuses a peer that is in both lists
 * while another thread checks.
 */
#include "ip_white_list_check_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "link_test_log.h"

using Zok::Offload::Socket::Device::Api::V1::IpWhiteListCheckUtil;
using ZokTest::LinkTestLog;

namespace {

struct AcceptCase {
    const char* name;
    const char* list;
    std::vector<const char*> admitted;
    std::vector<const char*> refused;
};

// Names a case by its name alone in gtest's output, instead of its bytes.
void PrintTo(const AcceptCase& c, std::ostream* os)
{
    *os << c.name;
}

class IpWhiteListAccept : public ::testing::TestWithParam<AcceptCase> {};

// Each case loads into a fresh checker, so no earlier list is mixed in; the load must return 0
// before any peer is checked.
TEST_P(IpWhiteListAccept, AdmitsOnlyListedPeers)
{
    const AcceptCase& c = GetParam();
    IpWhiteListCheckUtil checker;
    ASSERT_EQ(checker.AddAndUpdateCheckList(c.list), 0) << c.list;
    for (const char* ip : c.admitted) {
        EXPECT_TRUE(checker.IsLegalIpAddress(ip)) << c.list << " should admit " << ip;
    }
    for (const char* ip : c.refused) {
        EXPECT_FALSE(checker.IsLegalIpAddress(ip)) << c.list << " should refuse " << ip;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, IpWhiteListAccept,
    ::testing::Values(
        AcceptCase{"Block24", "192.168.1.0/24", {"192.168.1.77", "192.168.1.0", "192.168.1.255"},
                   {"192.168.2.1", "192.168.0.255", "10.0.0.1"}},
        AcceptCase{"Block8", "10.0.0.0/8", {"10.255.0.1", "10.0.0.0"}, {"11.0.0.1", "9.255.255.255"}},
        AcceptCase{"SingleAddressBlock", "192.168.1.1/32", {"192.168.1.1"}, {"192.168.1.2", "192.168.1.0"}},
        AcceptCase{"ZeroBlock8", "0.0.0.0/8", {"0.1.2.3", "0.255.255.255"}, {"1.0.0.0", "127.0.0.1"}},
        AcceptCase{"Block12", "172.16.0.0/12", {"172.16.0.1", "172.31.255.255"}, {"172.32.0.0", "172.15.255.255"}},
        // Only the number at the start of the prefix text is read.
        AcceptCase{"PrefixWithTrailingText", "10.0.0.0/8x", {"10.1.2.3"}, {"11.1.2.3"}},
        AcceptCase{"ExactAddress", "172.16.5.20", {"172.16.5.20"}, {"172.16.5.21", "172.16.5.2"}},
        AcceptCase{"Mixed", "192.168.10.0/24,10.0.0.0/8,172.16.5.20",
                   {"192.168.10.9", "10.9.9.9", "172.16.5.20"}, {"192.168.11.9", "172.16.5.19"}},
        AcceptCase{"DuplicateExact", "127.0.0.1,127.0.0.1", {"127.0.0.1"}, {"127.0.0.2"}},
        // An empty text is an empty list: nobody gets in.
        AcceptCase{"EmptyList", "", {}, {"127.0.0.1", "0.0.0.0", "255.255.255.255"}}),
    [](const ::testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

struct RejectCase {
    const char* name;
    const char* list;
    // The line of the entry's own fault; "" when only the summary line is written.
    const char* detail;
};

void PrintTo(const RejectCase& c, std::ostream* os)
{
    *os << c.name;
}

class IpWhiteListReject : public ::testing::TestWithParam<RejectCase> {};

// Since returns only the lines logged after Mark. find("") always succeeds, so cases with an empty
// detail check only the summary line.
TEST_P(IpWhiteListReject, RefusesMalformedListWithItsMessage)
{
    const RejectCase& c = GetParam();
    IpWhiteListCheckUtil checker;
    LinkTestLog::Get().Mark();
    EXPECT_EQ(checker.AddAndUpdateCheckList(c.list), -1) << c.list;
    std::string logged = LinkTestLog::Get().Since();
    EXPECT_NE(logged.find(c.detail), std::string::npos) << c.list << "\n" << logged;
    EXPECT_NE(logged.find("[LINK]Check ip_white_list failed, ip format error."), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, IpWhiteListReject,
    ::testing::Values(
        RejectCase{"HostBitsSet", "192.168.1.1/24", "[LINK] Ip segment format error, prefixNum is invalid"},
        RejectCase{"ZeroPrefix0", "0.0.0.0/0", "[LINK] Ip segment format error, prefixNum is invalid"},
        RejectCase{"ZeroPrefix7", "0.0.0.0/7", "[LINK] Ip segment format error, prefixNum is invalid"},
        RejectCase{"HostBitsBelowPrefix", "10.128.0.0/8", "[LINK] Ip segment format error, prefixNum is invalid"},
        RejectCase{"Prefix33", "10.0.0.0/33", "[LINK] Ip segment format error, prefix num is33"},
        RejectCase{"PrefixNegative", "10.0.0.0/-1", "[LINK] Ip segment format error, prefix num is-1"},
        RejectCase{"DottedNetmask", "10.0.0.0/255.0.0.0", "[LINK] Ip segment format error, prefix num is255"},
        RejectCase{"EmptyPrefix", "10.0.0.0/", "[LINK] read ip prefix num failed"},
        RejectCase{"NonNumericPrefix", "10.0.0.0/x", "[LINK] read ip prefix num failed"},
        RejectCase{"TwoSlashes", "1.2.3.0/24/8", "[LINK] Ip segment format error, include one more /"},
        RejectCase{"BadBlockAddress", "300.1.2.0/24", "[LINK] Ip segment format error, ip is invalid"},
        RejectCase{"LeadingZero", "010.1.2.3", ""},
        RejectCase{"LeadingBlank", " 10.1.2.3", ""},
        RejectCase{"TrailingLineEnd", "10.1.2.3\n", ""},
        RejectCase{"HostName", "host.example", ""},
        RejectCase{"LeadingComma", ",10.1.2.3", ""},
        RejectCase{"TrailingComma", "10.1.2.3,", ""},
        RejectCase{"DoubledComma", "10.1.2.3,,10.1.2.4", ""},
        RejectCase{"BadEntryBetweenBlocks", "10.0.0.0/8,bad,172.16.0.0/12", ""}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

// Before any load the list is empty, and an empty list admits nobody while the check is on.
TEST(IpWhiteList, FreshCheckerRefusesEveryone)
{
    IpWhiteListCheckUtil checker;
    EXPECT_FALSE(checker.IsLegalIpAddress("127.0.0.1"));
}

// With the switch off every peer is admitted whatever the list holds. A list loaded in that time
// still takes effect once the switch is back on.
TEST(IpWhiteList, SwitchOffAdmitsEveryone)
{
    IpWhiteListCheckUtil checker;
    checker.SetIpCheckSwitch(false);
    EXPECT_TRUE(checker.IsLegalIpAddress("127.0.0.1"));
    EXPECT_TRUE(checker.IsLegalIpAddress("192.168.2.1"));
    ASSERT_EQ(checker.AddAndUpdateCheckList("10.0.0.1"), 0);
    EXPECT_TRUE(checker.IsLegalIpAddress("192.168.2.1"));
    checker.SetIpCheckSwitch(true);
    EXPECT_FALSE(checker.IsLegalIpAddress("192.168.2.1"));
    EXPECT_TRUE(checker.IsLegalIpAddress("10.0.0.1"));
}

TEST(IpWhiteList, PeerTextThatIsNoAddressIsRefusedWithItsMessage)
{
    IpWhiteListCheckUtil checker;
    ASSERT_EQ(checker.AddAndUpdateCheckList("0.0.0.0/8,10.0.0.1"), 0);
    LinkTestLog::Get().Mark();
    EXPECT_FALSE(checker.IsLegalIpAddress("not-an-address"));
    EXPECT_NE(LinkTestLog::Get().Since().find("Ip segments check fail, ret = 0"), std::string::npos);
}

// Clean drops prefix blocks and exact addresses alike.
TEST(IpWhiteList, CleanEmptiesTheList)
{
    IpWhiteListCheckUtil checker;
    ASSERT_EQ(checker.AddAndUpdateCheckList("10.0.0.0/8,127.0.0.1"), 0);
    checker.Clean();
    EXPECT_FALSE(checker.IsLegalIpAddress("10.0.0.1"));
    EXPECT_FALSE(checker.IsLegalIpAddress("127.0.0.1"));
}

// The bad entry sits between good ones, so a load that kept the entries before the bad one would
// admit 172.16.0.1. Neither new entry is admitted, and both old ones still are.
TEST(IpWhiteList, FailedReloadKeepsThePreviousListWhole)
{
    IpWhiteListCheckUtil checker;
    ASSERT_EQ(checker.AddAndUpdateCheckList("10.0.0.0/8,1.2.3.4"), 0);
    EXPECT_EQ(checker.AddAndUpdateCheckList("172.16.0.0/12,bad,5.6.7.8"), -1);
    EXPECT_TRUE(checker.IsLegalIpAddress("10.1.1.1"));
    EXPECT_TRUE(checker.IsLegalIpAddress("1.2.3.4"));
    EXPECT_FALSE(checker.IsLegalIpAddress("172.16.0.1"));
    EXPECT_FALSE(checker.IsLegalIpAddress("5.6.7.8"));
}

// The second list replaces the first: its entries are not added to the old ones.
TEST(IpWhiteList, ReloadReplacesTheList)
{
    IpWhiteListCheckUtil checker;
    ASSERT_EQ(checker.AddAndUpdateCheckList("10.0.0.0/8,1.2.3.4"), 0);
    ASSERT_EQ(checker.AddAndUpdateCheckList("172.16.0.0/12"), 0);
    EXPECT_FALSE(checker.IsLegalIpAddress("10.1.1.1"));
    EXPECT_FALSE(checker.IsLegalIpAddress("1.2.3.4"));
    EXPECT_TRUE(checker.IsLegalIpAddress("172.16.0.1"));
}

// A peer allowed by both the old and the new list is never refused while the
// list is being replaced.
TEST(IpWhiteList, PeerInOldAndNewListStaysLegalDuringReloads)
{
    IpWhiteListCheckUtil checker;
    ASSERT_EQ(checker.AddAndUpdateCheckList("127.0.0.1,10.0.0.7"), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> refusals{0};
    std::thread accept([&] {
        while (!stop.load()) {
            if (!checker.IsLegalIpAddress("127.0.0.1") || !checker.IsLegalIpAddress("10.0.0.7")) {
                ++refusals;
            }
        }
    });
    // Each round alternates two good lists that both admit the two peers, then makes a failing
    // load. Any refusal would mean the checker briefly held an empty or half-built list.
    for (int i = 0; i < 2000; ++i) {
        checker.AddAndUpdateCheckList(i % 2 == 0 ? "127.0.0.1,10.0.0.7" : "127.0.0.0/8,10.0.0.0/8");
        checker.AddAndUpdateCheckList("127.0.0.0/8,bad");
    }
    stop = true;
    accept.join();
    EXPECT_EQ(refusals.load(), 0);
}

}  // namespace
