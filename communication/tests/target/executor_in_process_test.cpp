// The daemon and executor roles of the device link in one process, as the
// in-process device service runs them: the executor starts a channel from the
// connection the daemon granted, without any IPC hand-over, and its id release
// frees the id in the shared table.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link_test_client.h"
#include "link_test_data_frames.h"
#include "link_test_log.h"
#include "temp_dir.h"
#include "zok_common_config.h"
#include "zok_link_target_if.h"

namespace {

using ZokTest::FlaggedPio;
using ZokTest::GetQueueFrame;
using ZokTest::LinkAnswer;
using ZokTest::LinkTestClient;
using Read = LinkTestClient::Read;

constexpr int waitMs = 5000;
// The daemon role's line when it frees a granted id on its host's close.
const std::string kFreedOnClose = "[LINK]Host closed a granted connection before its hand-over, free it. channelId=";

// Waits for the next message of a data channel: its text, "" on time-out.
std::string NextMessage(int channelId)
{
    char buffer[Zok::Offload::Socket::kLinkMsgPayloadLen + 1] = {};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        ZokLinkData data{buffer, Zok::Offload::Socket::kLinkMsgPayloadLen};
        void* ctx = nullptr;
        int got = ZokLinkRecv(channelId, data, ctx);
        if (got == static_cast<int>(Zok::Offload::Socket::kLinkMsgPayloadLen)) {
            return buffer;
        }
        if (got < 0) {
            return "";
        }
        ZokLinkRecvWait(channelId, static_cast<uint32_t>(waitMs));
    }
    return "";
}

// Both roles of the link in this process, from a configuration in a
// temporary folder; the link starts once per process, so once for the suite.
class InProcessDevice : public ::testing::Test {
protected:
    struct Device {
        ZokTest::TempDir dir;
        int port = ZokTest::FreePort();
        ZokTest::ScopedEnv config{"ZOK_CONFIG_PATH", dir.Path().c_str()};
        ZokTest::ScopedChdir inDir{dir.Path()};
    };

    static void SetUpTestSuite()
    {
        ZokTest::LinkTestLog::Get();
        device = std::make_unique<Device>();
        device->dir.Write("zok_offload.conf", "{\"listen_ip\": \"127.0.0.1\", \"communication_port\": " +
                                                  std::to_string(device->port) +
                                                  ", \"target_tls_switch\": 0, \"ip_white_list_switch\": 0}");
        device->dir.Write("executor.conf", "{\"channel_timeout\": 5}");
        started = Zok::ZokCommonConfigInit(
                      static_cast<Zok::ZokConfigReadMode>(Zok::CONFIG_READ_DAEMON | Zok::CONFIG_READ_EXECUTOR)) &&
                  ZokLinkTargetInit(ZOK_LINK_ROLE_DAEMON) == 0 && ZokLinkTargetInit(ZOK_LINK_ROLE_EXECUTOR) == 0;
    }
    static void TearDownTestSuite()
    {
        ZokLinkDel();
        device.reset();
    }
    void SetUp() override { ASSERT_TRUE(started); }

    // A GetQueue on a connection of its own: the granted id, -1 when refused.
    int Grant(LinkTestClient& host, uint64_t ctx)
    {
        LinkAnswer granted;
        if (!host.Connect(device->port) || !host.Send(GetQueueFrame(ctx)) ||
            host.ReadAnswer(granted, waitMs) != Read::Answer || granted.status != 0) {
            return -1;
        }
        return static_cast<int>(granted.result);
    }

    // Whether a GetQueue gets the id within the wait. Ids are granted lowest
    // first and freed when the daemon role's loop sees a host's close, so the
    // connections of other ids stay open meanwhile.
    bool GrantedAgain(int id)
    {
        std::vector<std::unique_ptr<LinkTestClient>> others;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        do {
            others.push_back(std::make_unique<LinkTestClient>());
            int granted = Grant(*others.back(), 0x31);
            if (granted == id) {
                return true;
            }
            if (granted < 0) {
                others.pop_back();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    static std::unique_ptr<Device> device;
    static bool started;
};

std::unique_ptr<InProcessDevice::Device> InProcessDevice::device;
bool InProcessDevice::started = false;

TEST_F(InProcessDevice, ExecutorRoleServesTheConnectionTheDaemonGranted)
{
    LinkTestClient host;
    int id = Grant(host, 0x11);
    ASSERT_GT(id, 0);

    ASSERT_EQ(ZokLinkResInit(id), 0) << "started from the granted descriptor";
    ASSERT_TRUE(host.Send(FlaggedPio(0x12, "in process", 1)));
    LinkAnswer ack;
    ASSERT_EQ(host.ReadAnswer(ack, waitMs), Read::Answer);
    EXPECT_EQ(ack.context, 0x12U);
    EXPECT_EQ(NextMessage(id), "in process");

    ZokLinkResUninit(id);
    EXPECT_EQ(host.ReadEnd(waitMs), Read::Closed);
    ZokLinkExecutorDelHandle(id);
    // The id is free in the one shared table: the next GetQueue gets it again.
    LinkTestClient next;
    EXPECT_EQ(Grant(next, 0x13), id);
}

// A granted connection the executor role took is its own: when the host
// closes it, the daemon role neither closes it nor frees its id. One not yet
// taken is freed by the daemon role as before.
TEST_F(InProcessDevice, DaemonRoleLetsGoOfAConnectionTheExecutorRoleTook)
{
    struct Case {
        const char* name;
        bool taken;
    };
    for (const Case& c : {Case{"taken", true}, Case{"not taken", false}}) {
        int id = -1;
        {
            LinkTestClient host;
            id = Grant(host, 0x21);
            ASSERT_GT(id, 0) << c.name;
            if (c.taken) {
                ASSERT_EQ(ZokLinkResInit(id), 0) << c.name;
            }
            // What the daemon role logs from the host's close on.
            ZokTest::LinkTestLog::Get().Mark();
        }
        if (!c.taken) {
            EXPECT_TRUE(GrantedAgain(id)) << c.name << ": freed on the host's close";
            continue;
        }
        // The host's close reaches the daemon role before this next request.
        LinkTestClient next;
        int nextId = Grant(next, 0x22);
        ASSERT_GT(nextId, 0) << c.name;
        EXPECT_NE(nextId, id) << c.name << ": still held by the executor role";
        EXPECT_EQ(ZokTest::LinkTestLog::Get().Since().find(kFreedOnClose + std::to_string(id)), std::string::npos)
            << c.name;
        // The executor role saw the close on its own descriptor, still open.
        EXPECT_EQ(ZokLinkRecvWait(id, static_cast<uint32_t>(waitMs)), 1) << c.name;
        ZokLinkResUninit(id);
        ZokLinkExecutorDelHandle(id);
        EXPECT_TRUE(GrantedAgain(id)) << c.name << ": freed by the executor role";
    }
}

}  // namespace
