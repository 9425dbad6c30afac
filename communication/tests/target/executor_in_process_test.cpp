// The daemon and executor roles of the device link in one process, as the
// in-process device service runs them: the executor starts a channel from the
// connection the daemon granted, without any IPC hand-over, and its id release
// frees the id in the shared table.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "link_test_client.h"
#include "link_test_data_frames.h"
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

TEST(InProcessDevice, ExecutorRoleServesTheConnectionTheDaemonGranted)
{
    ZokTest::TempDir dir;
    int port = ZokTest::FreePort();
    dir.Write("zok_offload.conf", "{\"listen_ip\": \"127.0.0.1\", \"communication_port\": " + std::to_string(port) +
                                      ", \"target_tls_switch\": 0, \"ip_white_list_switch\": 0}");
    dir.Write("executor.conf", "{\"channel_timeout\": 5}");
    ZokTest::ScopedEnv config("ZOK_CONFIG_PATH", dir.Path().c_str());
    ZokTest::ScopedChdir inDir(dir.Path());
    ASSERT_TRUE(Zok::ZokCommonConfigInit(
        static_cast<Zok::ZokConfigReadMode>(Zok::CONFIG_READ_DAEMON | Zok::CONFIG_READ_EXECUTOR)));
    ASSERT_EQ(ZokLinkTargetInit(ZOK_LINK_ROLE_DAEMON), 0);
    ASSERT_EQ(ZokLinkTargetInit(ZOK_LINK_ROLE_EXECUTOR), 0);

    LinkTestClient host;
    LinkAnswer granted;
    ASSERT_TRUE(host.Connect(port));
    ASSERT_TRUE(host.Send(GetQueueFrame(0x11)));
    ASSERT_EQ(host.ReadAnswer(granted, waitMs), Read::Answer);
    ASSERT_EQ(granted.status, 0);
    int id = static_cast<int>(granted.result);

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
    LinkAnswer again;
    ASSERT_TRUE(next.Connect(port));
    ASSERT_TRUE(next.Send(GetQueueFrame(0x13)));
    ASSERT_EQ(next.ReadAnswer(again, waitMs), Read::Answer);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(static_cast<int>(again.result), id);
    ZokLinkDel();
}

}  // namespace
