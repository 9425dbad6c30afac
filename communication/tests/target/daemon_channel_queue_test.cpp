// The daemon channel's answer queue, without its receive thread: the test
// stands in for "daemon_recv" and reads the answers from a socket pair.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "daemon_channel.h"
#include "link_test_log.h"
#include "temp_dir.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

class DaemonChannelTyTestPeer {
public:
    // A message of context ctx on connection fd, taken by the daemon: the
    // context ZokLinkRecv handed out for it.
    static uint64_t AddWaiting(DaemonChannelTy& channel, int fd, uint64_t ctx)
    {
        uint64_t token = channel.nextToken++;
        DaemonConn& conn = channel.conns[fd];
        conn.fd = fd;
        conn.generation = channel.nextGeneration++;
        conn.phase = DaemonConn::Phase::Waiting;
        channel.pioWaitQueue.push_back(PioWaitEntry{fd, GetCurrentTimeMs(), ctx, token, conn.peer});
        return token;
    }
    // Answers the link itself gave after the time-out of the oldest message.
    static void TimeOut(DaemonChannelTy& channel)
    {
        DaemonChannelTy::TimeOutPolicy policy;
        policy.answerTimeOutMs = -1;
        policy.checkPasses = 0;
        channel.SetTimeOutPolicy(policy);
        uint32_t passes = 0;
        channel.CommandTimeOutCheck(passes);
    }
    // Answers for connections that are gone, as many as asked.
    static void FillFinishQueue(DaemonChannelTy& channel, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            LinkRespHead* resp = LinkRespHead::CreateSocketResp(0UL, 0, nullptr);
            channel.pioFinishQueue.push_back(PioFinishEntry{-1, LinkBuffTy{resp->raw, resp->GetSize()}});
        }
    }
    // A listening record that never listens, and the loop's epoll set.
    static void Prepare(DaemonChannelTy& channel)
    {
        channel.socketInfo = std::make_unique<TargetSocketTy>("127.0.0.1", 0, 0);
        channel.epollFd = epoll_create1(EPOLL_CLOEXEC);
    }
    static void SendAnswers(DaemonChannelTy& channel) { channel.DaemonPioFinishSend(); }
    // Loads the white list from file as if it were size bytes long.
    static int DealWhiteList(DaemonChannelTy& channel, const std::string& file, uint32_t size)
    {
        std::ifstream in(file, std::ios::binary);
        return channel.DealIpWhiteList(in, size);
    }
};

}  // namespace Zok::Offload::Socket::Device::Api::V1

namespace {

using namespace Zok::Offload::Socket;
using namespace Zok::Offload::Socket::Device::Api::V1;
using Peer = DaemonChannelTyTestPeer;

class AnswerQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_targetTlsFlag.store(false);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        Peer::Prepare(channel);
    }
    void TearDown() override
    {
        if (pair[1] >= 0) {
            close(pair[1]);
        }
    }
    // The answer the daemon's side wrote on a host end, and whether it then
    // ended the stream.
    static bool ReadAnswer(int hostEnd, LinkRespHead& head, bool& closedAfter)
    {
        ssize_t n = recv(hostEnd, head.raw, LinkRespHead::kSize, MSG_WAITALL);
        char extra = 0;
        closedAfter = recv(hostEnd, &extra, 1, MSG_DONTWAIT) == 0;
        return n == static_cast<ssize_t>(LinkRespHead::kSize);
    }
    int Answer(uint64_t ctx, uint16_t status)
    {
        LinkRespHead* resp = LinkRespHead::CreateSocketResp(42UL, status, reinterpret_cast<void*>(ctx));
        ZokLinkData data{resp, static_cast<uint32_t>(resp->GetSize())};
        int ret = channel.PushPioFinishQue(data);
        if (ret != 0) {
            LinkRespHead::DestroySocketResp(resp);
        }
        return ret;
    }

    ChannelIdTable<int> fdList{-1};
    ChannelIdTable<std::string> hostIpList{std::string()};
    DaemonChannelTy channel{fdList, hostIpList};
    int pair[2] = {-1, -1};
};

TEST_F(AnswerQueue, MessageAnsweredOnFullQueueStillGetsStatus3AndIsClosed)
{
    uint64_t taken = Peer::AddWaiting(channel, pair[0], 7);
    Peer::FillFinishQueue(channel, ChannelBase::maxFinishQueueSize + 1);
    ZokTest::LinkTestLog::Get().Mark();
    EXPECT_EQ(Answer(taken, 0), -2);
    EXPECT_NE(ZokTest::LinkTestLog::Get().Since().find("[LINK]Too many daemon pio finish waiting to send, queSize="),
              std::string::npos);

    Peer::SendAnswers(channel);
    LinkRespHead head{};
    bool closed = false;
    ASSERT_TRUE(ReadAnswer(pair[1], head, closed));
    EXPECT_EQ(head.Magic(), kLinkRespStatusMagic);
    EXPECT_EQ(head.Status(), DaemonChannelTy::statusUnanswered);
    EXPECT_EQ(head.Result(), 0U);
    EXPECT_EQ(head.Context(), 7U);
    EXPECT_TRUE(closed);
    // The message's turn is over: the next answer for it finds it no longer waiting.
    EXPECT_EQ(Answer(taken, 0), ZOK_LINK_ANSWER_NOT_WAITING);
}

TEST_F(AnswerQueue, QueueOfExactlyTheLimitStillTakesAnAnswer)
{
    uint64_t taken = Peer::AddWaiting(channel, pair[0], 8);
    Peer::FillFinishQueue(channel, ChannelBase::maxFinishQueueSize);
    EXPECT_EQ(Answer(taken, 5), 0);
}

TEST_F(AnswerQueue, AnswersOnlyTheOldestWaitingMessage)
{
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    uint64_t first = Peer::AddWaiting(channel, pair[0], 1);
    uint64_t second = Peer::AddWaiting(channel, other[0], 2);
    ZokTest::LinkTestLog::Get().Mark();
    EXPECT_EQ(Answer(second, 0), ZOK_LINK_ANSWER_OUT_OF_ORDER);
    EXPECT_NE(ZokTest::LinkTestLog::Get().Since().find("[LINK]Daemon ctx is not match."), std::string::npos);
    EXPECT_EQ(Answer(first, 9), 0);
    EXPECT_EQ(Answer(second, 0), 0);
    Peer::SendAnswers(channel);
    LinkRespHead head{};
    bool closed = false;
    ASSERT_TRUE(ReadAnswer(pair[1], head, closed));
    EXPECT_EQ(head.Status(), 9);
    EXPECT_EQ(head.Context(), 1U) << "the host's own context";
    EXPECT_TRUE(closed);
    ASSERT_TRUE(ReadAnswer(other[1], head, closed));
    EXPECT_EQ(head.Context(), 2U);
    close(other[1]);
}

TEST_F(AnswerQueue, AnswerWithNothingWaitingIsDropped)
{
    ZokTest::LinkTestLog::Get().Mark();
    EXPECT_EQ(Answer(1, 0), ZOK_LINK_ANSWER_NOT_WAITING);
    EXPECT_NE(ZokTest::LinkTestLog::Get().Since().find("[LINK]Daemon front fd is -1. resp="), std::string::npos);
}

// The link answered a message after its time-out; the daemon's late answer
// must neither wedge the queue nor reach a newer message whose host reused
// the same context value.
TEST_F(AnswerQueue, LateAnswerIsDroppedAndNeverReachesANewerMessage)
{
    constexpr uint64_t reusedCtx = 0x5A5A;
    uint64_t late = Peer::AddWaiting(channel, pair[0], reusedCtx);
    Peer::TimeOut(channel);
    LinkRespHead head{};
    bool closed = false;
    ASSERT_TRUE(ReadAnswer(pair[1], head, closed));
    EXPECT_EQ(head.Status(), DaemonChannelTy::statusUnanswered);
    EXPECT_EQ(head.Context(), reusedCtx);

    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    uint64_t newer = Peer::AddWaiting(channel, other[0], reusedCtx);
    ZokTest::LinkTestLog::Get().Mark();
    EXPECT_EQ(Answer(late, 1), ZOK_LINK_ANSWER_NOT_WAITING);
    EXPECT_NE(ZokTest::LinkTestLog::Get().Since().find("[LINK]Daemon answer's message no longer waits."),
              std::string::npos);
    EXPECT_EQ(Answer(newer, 9), 0);
    Peer::SendAnswers(channel);
    ASSERT_TRUE(ReadAnswer(other[1], head, closed));
    EXPECT_EQ(head.Status(), 9) << "the newer message's own answer";
    EXPECT_EQ(head.Context(), reusedCtx);
    close(other[1]);
}

// A white-list file that yields fewer bytes than its size is refused before
// anything is decrypted from a part-filled buffer.
TEST_F(AnswerQueue, WhiteListFileShorterThanItsSizeIsRefused)
{
    ZokTest::TempDir dir;
    std::string file = dir.Write("ip_white_list", "0123456789");
    ZokTest::LinkTestLog::Get().Mark();
    EXPECT_EQ(Peer::DealWhiteList(channel, file, 100), -1);
    std::string logged = ZokTest::LinkTestLog::Get().Since();
    EXPECT_NE(logged.find("[LINK]read ip white list failed, "), std::string::npos) << logged;
    EXPECT_EQ(logged.find("RuvDecryptEx"), std::string::npos) << logged;
}

TEST_F(AnswerQueue, UnsentAnswersAreFreedWithTheChannel)
{
    ZokTest::LinkTestLog::Get().Mark();
    {
        ChannelIdTable<int> fds{-1};
        ChannelIdTable<std::string> ips{std::string()};
        DaemonChannelTy other(fds, ips);
        Peer::FillFinishQueue(other, 3);
    }
    EXPECT_NE(ZokTest::LinkTestLog::Get().Since().find("[LINK]Pio finish queue residue. size=3. channelId=0"),
              std::string::npos);
}

}  // namespace
