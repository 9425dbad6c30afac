// The exported device link functions in a process that has not started the
// daemon role: argument checks and the answers of a process without channel 0.
#include "zok_link_target_if.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon_channel.h"
#include "link_test_log.h"

namespace {

using Zok::Offload::Socket::Device::Api::V1::AddrProperty;
using ZokTest::LinkTestLog;

// One row of the table: the type as a plain int, cast at the call; whether a record is passed; the
// size; the expected return; and text the call must log.
struct PropertyCase {
    const char* name;
    int type;
    bool withRecord;
    int size;
    int result;
    const char* logLine;
};

// Lets gtest print a failing parameter by its case name rather than as the raw bytes of the
// struct.
void PrintTo(const PropertyCase& c, std::ostream* os)
{
    *os << c.name;
}

class PropertySet : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(PropertySet, ChecksArgumentsBeforeTheDaemonChannel)
{
    const PropertyCase& c = GetParam();
    AddrProperty region{0x1000, 16, 0};
    // Mark just before the call and Since just after it confine the search to lines this call
    // wrote.
    LinkTestLog::Get().Mark();
    EXPECT_EQ(ZokLinkPropertySet(static_cast<ZokPropertyType>(c.type), c.withRecord ? &region : nullptr, c.size),
              c.result);
    std::string logged = LinkTestLog::Get().Since();
    EXPECT_NE(logged.find(c.logLine), std::string::npos) << logged;
}

// Each case fails one check further along. Type 0 with a record and size 16 passes every argument
// check (WrongSize's needSize=16 shows the size wanted), so it stops only at the missing daemon
// channel, giving -1 rather than -3.
INSTANTIATE_TEST_SUITE_P(
    Arguments, PropertySet,
    ::testing::Values(
        PropertyCase{"NullRecord", 2, false, 16, -3, "[LINK]Property set param error. data="},
        PropertyCase{"ZeroSize", 0, true, 0, -3, "[LINK]Property set param error. data="},
        PropertyCase{"UnknownType", 2, true, 16, -3, "[LINK]Property set type is error. type=2"},
        PropertyCase{"WrongSize", 0, true, 8, -3, "[LINK]Property set size error. size=8 needSize=16"},
        PropertyCase{"NoDaemonChannel", 0, true, 16, -1,
                     "[LINK]daemonCh is nullptr. SetAddrProperty only can be used in daemon process."}),
    [](const ::testing::TestParamInfo<PropertyCase>& info) { return info.param.name; });

TEST(LinkFunctions, ChannelZeroNeedsTheDaemonRole)
{
    // Init must succeed so that the -1 answers below come from the channel checks.
    ASSERT_EQ(ZokLinkInit(), 0);
    char buffer[256];
    ZokLinkData data{buffer, sizeof(buffer)};
    void* ctx = nullptr;
    LinkTestLog::Get().Mark();
    EXPECT_EQ(ZokLinkRecv(0, data, ctx), -1);
    EXPECT_EQ(ZokLinkRecvWait(0, 0), -1);
    EXPECT_EQ(ZokLinkRecvWait(-1, 0), -1);
    EXPECT_EQ(ZokLinkRecvWait(3, 0), -1) << "no data channel";
    EXPECT_EQ(ZokLinkFillCompletion(0, nullptr, 0, 0), -1);
    EXPECT_EQ(ZokLinkFillCompletion(401, nullptr, 0, 0), -1);
    EXPECT_EQ(ZokUpdateAddIpList(), -1);
    std::string logged = LinkTestLog::Get().Since();
    EXPECT_NE(logged.find("[LINK]Recv data param err. channelId=0"), std::string::npos);
    EXPECT_NE(logged.find("[LINK]Recv wait param err. channelId=0"), std::string::npos);
    EXPECT_NE(logged.find("[LINK]Push finishQ param err. channelId=401"), std::string::npos);
    EXPECT_NE(logged.find("[LINK]Push to finish queue failed. channelId=0"), std::string::npos);
    // Deleting here means the next test starts without a link.
    ZokLinkDel();
}

TEST(LinkFunctions, NegativeRoleStartsNothing)
{
    LinkTestLog::Get().Mark();
    EXPECT_EQ(ZokLinkTargetInit(-1), -1);
    EXPECT_NE(LinkTestLog::Get().Since().find("[LINK]Param error, res init failed. channelId=-1"), std::string::npos);
}

TEST(LinkFunctions, DeleteWithoutTargetAndRecreate)
{
    // Two deletes with nothing set up must both return, and a fresh init after them must still
    // succeed.
    ZokLinkDel();
    ZokLinkDel();
    EXPECT_EQ(ZokLinkInit(), 0);
    ZokLinkDel();
}

}  // namespace
