// The daemon channel's answer queue, without its receive thread: the test
// stands in for "daemon_recv" and reads the answers from a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_channel.h"
#include "link_test_log.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

class DaemonChannelTyTestPeer {
public:
    static void AddWaiting(DaemonChannelTy& channel, int fd, uint64_t ctx)
    {
        channel.pioWaitQueue.push_back(PioWaitEntry{fd, GetCurrentTimeMs(), ctx});
    }
    // Answers for connections that are gone, as many as asked.
    static void FillFinishQueue(DaemonChannelTy& channel, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            LinkRespHead* resp = LinkRespHead::CreateSocketResp(0UL, 0, nullptr);
            channel.pioFinishQueue.push_back(PioFinishEntry{-1, LinkBuffTy{resp->raw, resp->GetSize()}});
        }
    }
    static void PlainSocket(DaemonChannelTy& channel)
    {
        channel.socketInfo = std::make_unique<TargetSocketTy>("127.0.0.1", 0, 0);
    }
    static void SendAnswers(DaemonChannelTy& channel) { channel.DaemonPioFinishSend(); }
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
        Peer::PlainSocket(channel);
    }
    void TearDown() override
    {
        if (pair[1] >= 0) {
            close(pair[1]);
        }
    }
    // The answer the daemon's side wrote, and whether it then closed.
    bool ReadAnswer(LinkRespHead& head, bool& closedAfter)
    {
        ssize_t n = recv(pair[1], head.raw, LinkRespHead::kSize, MSG_WAITALL);
        char extra = 0;
        closedAfter = recv(pair[1], &extra, 1, MSG_DONTWAIT) == 0;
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
    Peer::AddWaiting(channel, pair[0], 7);
    Peer::FillFinishQueue(channel, ChannelBase::maxFinishQueueSize + 1);
    ZokTest::LinkTestLog::Get().Mark();
    EXPECT_EQ(Answer(7, 0), -2);
    EXPECT_NE(ZokTest::LinkTestLog::Get().Since().find("[LINK]Too many daemon pio finish waiting to send, queSize="),
              std::string::npos);

    Peer::SendAnswers(channel);
    LinkRespHead head{};
    bool closed = false;
    ASSERT_TRUE(ReadAnswer(head, closed));
    EXPECT_EQ(head.Magic(), kLinkRespStatusMagic);
    EXPECT_EQ(head.Status(), DaemonChannelTy::statusUnanswered);
    EXPECT_EQ(head.Result(), 0U);
    EXPECT_EQ(head.Context(), 7U);
    EXPECT_TRUE(closed);
    // The message's turn is over: the next answer for it finds nothing waiting.
    EXPECT_EQ(Answer(7, 0), ZOK_LINK_ANSWER_OUT_OF_ORDER);
}

TEST_F(AnswerQueue, QueueOfExactlyTheLimitStillTakesAnAnswer)
{
    Peer::AddWaiting(channel, pair[0], 8);
    Peer::FillFinishQueue(channel, ChannelBase::maxFinishQueueSize);
    EXPECT_EQ(Answer(8, 5), 0);
}

TEST_F(AnswerQueue, AnswersOnlyTheOldestWaitingMessage)
{
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    Peer::AddWaiting(channel, pair[0], 1);
    Peer::AddWaiting(channel, other[0], 2);
    ZokTest::LinkTestLog::Get().Mark();
    EXPECT_EQ(Answer(2, 0), ZOK_LINK_ANSWER_OUT_OF_ORDER);
    EXPECT_NE(ZokTest::LinkTestLog::Get().Since().find("[LINK]Daemon ctx is not match."), std::string::npos);
    EXPECT_EQ(Answer(1, 9), 0);
    EXPECT_EQ(Answer(2, 0), 0);
    Peer::SendAnswers(channel);
    LinkRespHead head{};
    bool closed = false;
    ASSERT_TRUE(ReadAnswer(head, closed));
    EXPECT_EQ(head.Status(), 9);
    EXPECT_EQ(head.Context(), 1U);
    EXPECT_TRUE(closed);
    close(other[1]);
}

TEST_F(AnswerQueue, AnswerWithNothingWaitingIsRefused)
{
    ZokTest::LinkTestLog::Get().Mark();
    EXPECT_EQ(Answer(1, 0), ZOK_LINK_ANSWER_OUT_OF_ORDER);
    EXPECT_NE(ZokTest::LinkTestLog::Get().Since().find("[LINK]Daemon front fd is -1. resp="), std::string::npos);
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
