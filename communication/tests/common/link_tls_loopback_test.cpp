// A real device socket and a real host socket over loopback: mutual TLS 1.3,
// refused peers, plain TCP with the switch off, peers that stop mid-frame,
// silent peers, concurrent writers, and an independent client (openssl).
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "../../../common/tests/zok_log_capture.h"
#include "link_comm_tls.h"
#include "link_loopback_fixture.h"

using namespace LinkTest;

namespace {

// Both suites install this counting source. The tests read Out as the number of pass-phrase blocks
// handed out and not yet given back, so it must be zero once a set-up has returned, and Loads as
// the number of key loads, one per end whose context had to be built.
const LinkPassWdSource& kTestSource = CountingPassPhrase::Source();
std::atomic<int>& g_passWdOut = CountingPassPhrase::Out();
std::atomic<int>& g_passWdLoads = CountingPassPhrase::Loads();

// Both switches for the life of one test.
class ScopedTls {
public:
    // Sets the device flag and the host switch together, so the two ends never disagree about TLS
    // within a test. The destructor puts both back to on whatever the parameter was, so a Plain
    // run does not leave TLS off for later tests.
    explicit ScopedTls(bool on)
    {
        g_targetTlsFlag.store(on);
        g_hostTlsSwitch.store(on ? 1 : 0);
    }
    ~ScopedTls()
    {
        g_targetTlsFlag.store(true);
        g_hostTlsSwitch.store(1);
    }
};

// The parameter is true for a TLS run and false for plain TCP. TlsName turns it into the "Tls" or
// "Plain" suffix of each test name.
class LinkLoopbackTest : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite()
    {
        // Ignoring SIGPIPE makes a write to a socket the peer has closed fail with an error
        // instead of ending the process. The peer-closing tests depend on that.
        signal(SIGPIPE, SIG_IGN);
        CertDir::Get();
        // The source stays installed for the whole suite and is removed only in TearDownTestSuite.
        SetLinkPassWdSource(&kTestSource);
    }
    static void TearDownTestSuite() { SetLinkPassWdSource(nullptr); }

    bool TlsOn() const { return GetParam(); }
};

// The device half of a connection taken from the listener, daemon style.
struct Accepted {
    // Owns the accepted descriptor. A test that hands it to another object sets fd to -1 so the
    // destructor does not close it.
    int fd = -1;
    DevApi::TargetTlsTy tls;

    // Storing -1 into the listener's socketFd detaches the descriptor from the listener, so only
    // this object closes it. TakeTlsInfo moves the session and context out of the listener in the
    // same way. result already holds -1 from its default initializer before this body runs.
    explicit Accepted(Listener& l)
    {
        result = l.AcceptOne();
        fd = l.info.GetSocketFd();
        l.info.socketFd.store(-1);
        tls = l.info.TakeTlsInfo();
    }
    ~Accepted()
    {
        if (fd != -1) {
            close(fd);
        }
    }
    int result = -1;
};

// A host on a thread of its own: it connects to the listener, waits for
// `go`, and then does `then` with its socket.
Background HostWaitingFor(Listener& listener, std::shared_future<void> go,
                          std::function<void(HostApi::HostSocketTy&)> then = nullptr)
{
    // listener is captured by reference, so it must outlive the thread; every caller joins before
    // the listener goes out of scope. go and then are copied. A failed ASSERT only returns from
    // this lambda, and go.wait() is then skipped.
    return Background([&listener, go, then] {
        HostApi::HostSocketTy sock("127.0.0.1", listener.port, 0, 7);
        ASSERT_EQ(sock.ConnectClientStart(), 0);
        go.wait();
        if (then) {
            then(sock);
        }
    });
}

std::string TlsName(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "Tls" : "Plain";
}

}  // namespace

// Sends every request before reading any answer, so requests are buffered in the socket and each
// frame boundary must be found again on the other side.
TEST_P(LinkLoopbackTest, FramesOfEveryOperationCrossIntactBothWays)
{
    ScopedTls tls(TlsOn());
    Listener listener;
    std::vector<Bytes> requests = RequestsOfEveryOperation();
    std::vector<Bytes> answers = AnswersOfEveryKind();
    Background device([&] {
        Accepted conn(listener);
        ASSERT_EQ(conn.result, 0);
        // With TLS on, the accepted session must have negotiated TLS 1.3. With it off, no session
        // may exist at all.
        if (TlsOn()) {
            ASSERT_NE(conn.tls.serverSsl, nullptr);
            EXPECT_EQ(SSL_version(conn.tls.serverSsl), TLS1_3_VERSION);
        } else {
            EXPECT_EQ(conn.tls.serverSsl, nullptr);
        }
        EXPECT_EQ(listener.info.GetClientIp(), "127.0.0.1");
        for (const Bytes& expected : requests) {
            Bytes got;
            ASSERT_EQ(DeviceReadRequest(listener.info, conn.fd, &conn.tls.serverSsl, got), 0);
            ASSERT_EQ(got, expected);
            // Besides byte equality, each request's DMA descriptor must still pass its own check
            // after crossing.
            ASSERT_TRUE(reinterpret_cast<const LinkReqHead*>(got.data())->CheckDmaDesc());
        }
        for (Bytes& answer : answers) {
            LinkBuffTy frame{answer.data(), static_cast<int>(answer.size())};
            ASSERT_EQ(DevApi::TargetConnectSend(listener.info, conn.fd, &conn.tls.serverSsl, frame), 0);
        }
    });
    HostApi::HostSocketTy host("127.0.0.1", listener.port, 0, 0);
    ASSERT_EQ(host.ConnectClientStart(), 0);
    for (Bytes& request : requests) {
        LinkBuffTy frame{request.data(), static_cast<int>(request.size())};
        ASSERT_EQ(host.ConnectSend(frame), 0);
    }
    for (const Bytes& expected : answers) {
        Bytes got;
        ASSERT_EQ(HostReadAnswer(host, got), 0);
        ASSERT_EQ(got, expected);
    }
    // The device is joined before the pass-phrase count is checked, so both ends' set-ups have
    // finished by then.
    device.Join();
    EXPECT_EQ(g_passWdOut.load(), 0);
}

// The host sends 100 bytes of the request and then leaves its lambda, which destroys the socket.
// The device reads only after host.Join(), so the close has already happened and the read has to
// notice a peer gone mid-frame. The expected log line differs between TLS and plain.
TEST_P(LinkLoopbackTest, PeerClosingMidRequestEndsTheDeviceRead)
{
    ScopedTls tls(TlsOn());
    Listener listener;
    Bytes request = MakeRequest(Pio, 256, 9);
    Background host([&] {
        HostApi::HostSocketTy sock("127.0.0.1", listener.port, 0, 0);
        ASSERT_EQ(sock.ConnectClientStart(), 0);
        LinkBuffTy half{request.data(), 100};
        ASSERT_EQ(sock.ConnectSend(half), 0);
    });
    Accepted conn(listener);
    ASSERT_EQ(conn.result, 0);
    host.Join();
    ZokTest::LogCapture log;
    Bytes got;
    EXPECT_EQ(DeviceReadRequest(listener.info, conn.fd, &conn.tls.serverSsl, got), DevApi::TARGET_SOCKET_GONE);
    EXPECT_TRUE(log.Contains(TlsOn() ? "[LINK]ConnectRecv SSL_read connect disconnect." : "[LINK]Channel disconnect."));
}

// The device sends half of the largest answer, then Accepted closes the descriptor as the lambda
// ends. The host reads only after the join, so it meets a short frame followed by end of stream.
TEST_P(LinkLoopbackTest, DeviceClosingMidAnswerEndsTheHostRead)
{
    ScopedTls tls(TlsOn());
    Listener listener;
    Bytes answer = AnswersOfEveryKind().back();
    Background device([&] {
        Accepted conn(listener);
        ASSERT_EQ(conn.result, 0);
        LinkBuffTy half{answer.data(), static_cast<int>(answer.size() / 2)};
        ASSERT_EQ(DevApi::TargetConnectSend(listener.info, conn.fd, &conn.tls.serverSsl, half), 0);
    });
    HostApi::HostSocketTy host("127.0.0.1", listener.port, 0, 3);
    ASSERT_EQ(host.ConnectClientStart(), 0);
    device.Join();
    Bytes got;
    EXPECT_EQ(HostReadAnswer(host, got), HostApi::HOST_SOCKET_GONE);
}

TEST_P(LinkLoopbackTest, ConcurrentWritersNeverInterleaveFrames)
{
    // 4 writers with 6 frames each give 24 frames. Each frame differs in length (kMaxDmaWriteLen -
    // i) and in fill byte (i), so a mix of two frames cannot compare equal to either.
    constexpr int kWriters = 4;
    constexpr int kFramesEach = 6;
    ScopedTls tls(TlsOn());
    Listener listener;
    std::vector<Bytes> frames;
    for (int i = 0; i < kWriters * kFramesEach; ++i) {
        frames.push_back(MakeRequest(DmaWrite, LinkReqHead::kMaxDmaWriteLen - i, static_cast<uint8_t>(i)));
    }
    std::vector<Bytes> answers;
    for (int i = 0; i < kWriters * kFramesEach; ++i) {
        // Answers are built in the same way: the payload length is kLinkMaxDmaLen - i, the context
        // is i and the data is filled with i. The bytes are copied out before the response is
        // destroyed.
        LinkRespHead* resp = LinkRespHead::CreateSocketResp(static_cast<int>(kLinkMaxDmaLen) - i, reinterpret_cast<void*>(uintptr_t(i)));
        memset(resp->Data(), i, kLinkMaxDmaLen - i);
        answers.emplace_back(resp->raw, resp->raw + resp->GetSize());
        LinkRespHead::DestroySocketResp(resp);
    }
    // The two threads exchange descriptors through atomics, and each thread's WaitUntilBackedUp
    // watches the other side's descriptor. Both start at -1 until the owner stores its value.
    std::atomic<int> hostFd{-1};
    std::atomic<int> deviceFd{-1};
    Background device([&] {
        Accepted conn(listener);
        ASSERT_EQ(conn.result, 0);
        deviceFd.store(conn.fd);
        // Writers meet a full socket first, so that partial writes compete.
        ASSERT_TRUE(WaitUntilBackedUp(hostFd));
        std::vector<bool> seen(frames.size(), false);
        for (size_t n = 0; n < frames.size(); ++n) {
            Bytes got;
            ASSERT_EQ(DeviceReadRequest(listener.info, conn.fd, &conn.tls.serverSsl, got), 0);
            // The test takes the frame's index as Context() less 0x1000. A value below 0x1000
            // wraps to a huge size_t, and ASSERT_LT rejects it just like an index of 24 or more.
            size_t index = reinterpret_cast<const LinkReqHead*>(got.data())->Context() - 0x1000u;
            ASSERT_LT(index, frames.size());
            ASSERT_EQ(got, frames[index]) << "frame " << index << " arrived mixed with another";
            seen[index] = true;
        }
        // The 24 reads each set one flag, so a count of 24 shows that every frame arrived exactly
        // once and none twice. The cast to long matches the type std::count returns.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(frames.size()));
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                // Writer w sends frames w, w+4, w+8 and so on. For example, writer 1 sends 1, 5,
                // 9, 13, 17 and 21: 6 frames, covering all 24 across the writers.
                for (int i = w; i < kWriters * kFramesEach; i += kWriters) {
                    LinkBuffTy frame{answers[i].data(), static_cast<int>(answers[i].size())};
                    EXPECT_EQ(DevApi::TargetConnectSend(listener.info, conn.fd, &conn.tls.serverSsl, frame), 0);
                }
            });
        }
        for (auto& t : writers) {
            t.join();
        }
    });
    HostApi::HostSocketTy host("127.0.0.1", listener.port, 0, 2);
    ASSERT_EQ(host.ConnectClientStart(), 0);
    // Published only after the connection is up, so the device waits on the real descriptor.
    hostFd.store(host.GetFd());
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = w; i < kWriters * kFramesEach; i += kWriters) {
                LinkBuffTy frame{frames[i].data(), static_cast<int>(frames[i].size())};
                EXPECT_EQ(host.ConnectSend(frame), 0);
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    // The device's writers fill the socket before the answers are read.
    ASSERT_TRUE(WaitUntilBackedUp(deviceFd));
    for (size_t n = 0; n < answers.size(); ++n) {
        Bytes got;
        ASSERT_EQ(HostReadAnswer(host, got), 0);
        size_t index = reinterpret_cast<const LinkRespHead*>(got.data())->Context();
        ASSERT_LT(index, answers.size());
        ASSERT_EQ(got, answers[index]) << "answer " << index << " arrived mixed with another";
    }
}

// Models the daemon handing an accepted connection on. Each end drops its first TLS state and then
// runs a second handshake on the same TCP descriptor. With TLS off, the same descriptor simply
// goes on carrying plain frames.
TEST_P(LinkLoopbackTest, SecondHandshakeOnTheSameConnectionCarriesFrames)
{
    ScopedTls tls(TlsOn());
    Listener listener;
    Bytes request = MakeRequest(Pio, 256, 42);
    Bytes answer = AnswersOfEveryKind().front();
    std::atomic<int> handedFd{-1};
    Background device([&] {
        int fd = -1;
        {
            Accepted first(listener);
            ASSERT_EQ(first.result, 0);
            // The daemon drops its TLS state without a close-notify and hands the descriptor on.
            fd = first.fd;
            // Clearing first.fd keeps Accepted's destructor from closing the descriptor, which is
            // used again below. first's TLS state is still dropped when the block ends.
            first.fd = -1;
        }
        handedFd.store(fd);
        // The new device object is built on the same descriptor with a 3 s handshake limit. The
        // second accept has to succeed before any frame is read.
        DevApi::TargetSocketTy conn(fd, 5);
        conn.SetHandshakeTimeout(std::chrono::milliseconds(3000));
        if (TlsOn()) {
            ASSERT_EQ(DevApi::TlsAccept(conn, fd, false), 0);
        }
        Bytes got;
        ASSERT_EQ(DeviceReadRequest(conn, fd, &conn.tlsInfo.serverSsl, got), 0);
        EXPECT_EQ(got, request);
        LinkBuffTy frame{answer.data(), static_cast<int>(answer.size())};
        EXPECT_EQ(DevApi::TargetConnectSend(conn, frame), 0);
    });
    HostApi::HostSocketTy control("127.0.0.1", listener.port, 0, 0);
    ASSERT_EQ(control.ConnectClientStart(), 0);
    // The host keeps the connection of its GetQueue as the data channel.
    { HostApi::HostTlsTy dropped = control.ReleaseTls(); }
    int fd = control.ReleaseFd();
    HostApi::HostSocketTy data(fd, 0, 5);
    if (TlsOn()) {
        ASSERT_EQ(data.TlsConnect(fd, false), 0);
    }
    LinkBuffTy frame{request.data(), static_cast<int>(request.size())};
    ASSERT_EQ(data.ConnectSend(frame), 0);
    Bytes got;
    ASSERT_EQ(HostReadAnswer(data, got), 0);
    EXPECT_EQ(got, answer);
}

// A writer that never waits takes what the socket holds of a frame and goes
// on later from a copy of the rest, the first buffer gone (with TLS, a
// session retries its record from the moved bytes): the host gets the frame
// byte for byte.
TEST_P(LinkLoopbackTest, FrameLeftPartWayGoesOnFromACopyOfItsRest)
{
    ScopedTls tls(TlsOn());
    Listener listener;
    Bytes answer = AnswersOfEveryKind().back();
    std::promise<void> full;
    // The host reads only once the device has met a full socket.
    Background host = HostWaitingFor(listener, full.get_future().share(), [&](HostApi::HostSocketTy& sock) {
        Bytes got;
        EXPECT_EQ(HostReadAnswer(sock, got), 0);
        EXPECT_EQ(got, answer);
    });
    Accepted first(listener);
    ASSERT_EQ(first.result, 0);
    // A 4096-byte send buffer is far smaller than the largest answer, so the first non-waiting
    // send must stop part way and report WOULD_BLOCK.
    constexpr int smallBuffer = 4096;
    setsockopt(first.fd, SOL_SOCKET, SO_SNDBUF, &smallBuffer, sizeof(smallBuffer));
    // conn takes over the descriptor and the TLS state. first.fd is cleared so Accepted's
    // destructor leaves the descriptor open for conn.
    DevApi::TargetSocketTy conn(first.fd, 7);
    conn.tlsInfo = std::move(first.tls);
    first.fd = -1;

    Bytes frame = answer;
    int sent = 0;
    int ret = DevApi::TargetConnectSendReady(conn, LinkBuffTy{frame.data(), static_cast<int>(frame.size())}, sent);
    // The host is released before the assertions that follow. If one of them failed first, the
    // host thread would wait on the promise forever and host.Join() would never return.
    full.set_value();
    ASSERT_EQ(ret, DevApi::TARGET_SOCKET_WOULD_BLOCK);
    EXPECT_GT(sent, 0);
    ASSERT_LT(static_cast<size_t>(sent), frame.size());
    Bytes rest(frame.begin() + sent, frame.end());
    // Zeroing the original frame after copying out its rest means that any later bytes still taken
    // from the first buffer would reach the host as zeros and fail the comparison.
    std::fill(frame.begin(), frame.end(), 0);
    int restSent = 0;
    LinkBuffTy restFrame{rest.data(), static_cast<int>(rest.size())};
    // restSent goes back in on every call and ends equal to rest.size(), so the progress made
    // across WOULD_BLOCK returns is carried in it. Each wait for writability is bounded at 5 s.
    while ((ret = DevApi::TargetConnectSendReady(conn, restFrame, restSent)) == DevApi::TARGET_SOCKET_WOULD_BLOCK) {
        ASSERT_TRUE(WaitWritable(conn.GetSocketFd(), 5000)) << restSent;
    }
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(static_cast<size_t>(restSent), rest.size());
    host.Join();
}

namespace {

// More than both socket buffers hold while the peer does not read.
constexpr size_t kStuckSendSize = 64u << 20;

}  // namespace

TEST_P(LinkLoopbackTest, ClosingADeviceDataChannelStopsAWaitingSend)
{
    ScopedTls tls(TlsOn());
    Listener listener;
    // The frame is 64 MiB (64 << 20 bytes) and still fits the int length of LinkBuffTy.
    Bytes big(kStuckSendSize, 0x5A);
    std::promise<void> sent;
    // The host connects and then never reads until the send has ended.
    Background host = HostWaitingFor(listener, sent.get_future().share());
    Accepted first(listener);
    ASSERT_EQ(first.result, 0);
    // The descriptor is copied into an atomic before it moves into conn, so the closer thread can
    // watch it without touching conn.
    std::atomic<int> fd{first.fd};
    DevApi::TargetSocketTy conn(first.fd, 7);
    conn.tlsInfo = std::move(first.tls);
    first.fd = -1;
    // Closed once the send waits on the full socket.
    Background closer([&] {
        EXPECT_TRUE(WaitUntilBackedUp(fd));
        // ConnectEnd runs on another thread while TargetConnectSend is blocked on the full socket.
        // The send must then return TARGET_SOCKET_GONE and log that the connection is not active.
        DevApi::ConnectEnd(conn);
    });
    ZokTest::LogCapture log;
    LinkBuffTy frame{big.data(), static_cast<int>(big.size())};
    EXPECT_EQ(DevApi::TargetConnectSend(conn, frame), DevApi::TARGET_SOCKET_GONE);
    // Set only after the send returns, so the host reads nothing while the send is waiting.
    sent.set_value();
    EXPECT_TRUE(log.Contains("[LINK]Target Send failed, connect is not active."));
}

TEST_P(LinkLoopbackTest, ClosingAHostDataChannelStopsAWaitingSend)
{
    ScopedTls tls(TlsOn());
    Listener listener;
    Bytes big(kStuckSendSize, 0x5A);
    std::promise<void> sent;
    std::shared_future<void> sendEnded = sent.get_future().share();
    // The device accepts and then never reads until the send has ended.
    Background device([&] {
        Accepted conn(listener);
        ASSERT_EQ(conn.result, 0);
        sendEnded.wait();
    });
    HostApi::HostSocketTy host("127.0.0.1", listener.port, 0, 7);
    ASSERT_EQ(host.ConnectClientStart(), 0);
    // The descriptor is taken before the closer starts, because ConnectEnd may change what GetFd
    // returns.
    std::atomic<int> fd{host.GetFd()};
    // Closed once the send waits on the full socket.
    Background closer([&] {
        EXPECT_TRUE(WaitUntilBackedUp(fd));
        host.ConnectEnd();
    });
    ZokTest::LogCapture log;
    LinkBuffTy frame{big.data(), static_cast<int>(big.size())};
    EXPECT_EQ(host.ConnectSend(frame), HostApi::HOST_SOCKET_GONE);
    sent.set_value();
    EXPECT_TRUE(log.Contains("[LINK]Send failed, connect is not active."));
}

// Every LinkLoopbackTest runs twice, once with TLS on and once as plain TCP.
INSTANTIATE_TEST_SUITE_P(Switch, LinkLoopbackTest, ::testing::Values(true, false), TlsName);

namespace {

// A case name plus a function that builds the peer's options from the shared test PKI, called
// fresh for each case.
struct RefusedClient {
    const char* name;
    std::function<RawTlsPeer::Options(const ZokTest::TestPki&)> options;
};

}  // namespace

// These tests never touch the switches. ScopedTls in the other suite always puts both back to on,
// so TLS is on whenever these tests follow it.
class LinkTlsPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN);
        CertDir::Get();
        SetLinkPassWdSource(&kTestSource);
    }
    static void TearDownTestSuite() { SetLinkPassWdSource(nullptr); }

    // Options with the given certificate and key and the shared CA. Tests that need a server-side
    // peer set server to true on the result.
    static RawTlsPeer::Options ClientWith(const ZokTest::PemCert& cert)
    {
        RawTlsPeer::Options opt;
        opt.certPem = cert.certPem;
        opt.keyPem = cert.keyPem;
        opt.caPem = CertDir::Get().caPem;
        return opt;
    }
};

TEST_F(LinkTlsPeerTest, DeviceAcceptsAClientCertificateOfItsCa)
{
    Listener listener;
    // result starts at 1, which is neither success (0) nor TARGET_SOCKET_FAIL, so a thread that
    // never stored a value cannot pass either check.
    std::atomic<int> result{1};
    Background device([&] { result.store(listener.AcceptOne()); });
    RawTlsPeer client(ClientWith(CertDir::Get().pki.client));
    EXPECT_TRUE(client.Connect(listener.port));
    device.Join();
    EXPECT_EQ(result.load(), 0);
    // A connection that succeeds must have negotiated TLS 1.3.
    EXPECT_EQ(SSL_version(client.ssl.get()), TLS1_3_VERSION);
}

TEST_F(LinkTlsPeerTest, DeviceRefusesClientsItMustNotTrust)
{
    const RefusedClient cases[] = {
        {"no certificate",
         [](const ZokTest::TestPki&) {
             RawTlsPeer::Options opt;
             opt.caPem = CertDir::Get().caPem;
             return opt;
         }},
        {"certificate of another CA", [](const ZokTest::TestPki& pki) { return ClientWith(pki.foreign); }},
        {"revoked certificate", [](const ZokTest::TestPki& pki) { return ClientWith(pki.revoked); }},
        {"expired certificate", [](const ZokTest::TestPki& pki) { return ClientWith(pki.expired); }},
        {"TLS 1.2 only",
         [](const ZokTest::TestPki& pki) {
             RawTlsPeer::Options opt = ClientWith(pki.client);
             opt.maxVersion = TLS1_2_VERSION;
             return opt;
         }},
    };
    // Each case gets its own listener and log capture, so log lines and listener state from one
    // case cannot satisfy the checks of the next.
    for (const auto& c : cases) {
        Listener listener;
        std::atomic<int> result{1};
        ZokTest::LogCapture log;
        Background device([&] { result.store(listener.AcceptOne()); });
        RawTlsPeer client(c.options(CertDir::Get().pki));
        EXPECT_FALSE(client.Connect(listener.port)) << c.name;
        client.Close();
        device.Join();
        EXPECT_EQ(result.load(), DevApi::TARGET_SOCKET_FAIL) << c.name;
        // After a refusal, the listener must hold no descriptor, no session and no context.
        EXPECT_EQ(listener.info.GetSocketFd(), -1) << c.name;
        EXPECT_EQ(listener.info.tlsInfo.serverSsl, nullptr) << c.name;
        EXPECT_EQ(listener.info.tlsInfo.serverCtx, nullptr) << c.name;
        EXPECT_TRUE(log.Contains("[LINK]Target first SSL accept failed.")) << c.name;
    }
    // Refused handshakes must still give back every pass-phrase block they loaded.
    EXPECT_EQ(g_passWdOut.load(), 0);
}

TEST_F(LinkTlsPeerTest, HostRefusesDevicesItMustNotTrust)
{
    const RefusedClient cases[] = {
        {"certificate of another CA",
         [](const ZokTest::TestPki& pki) {
             RawTlsPeer::Options opt = ClientWith(pki.foreign);
             opt.server = true;
             return opt;
         }},
        {"TLS 1.2 only",
         [](const ZokTest::TestPki& pki) {
             RawTlsPeer::Options opt = ClientWith(pki.server);
             opt.server = true;
             opt.maxVersion = TLS1_2_VERSION;
             return opt;
         }},
    };
    for (const auto& c : cases) {
        // raw is used only for its listening socket. The RawTlsPeer server accepts on it in place
        // of the device code.
        Listener raw;
        RawTlsPeer server(c.options(CertDir::Get().pki));
        // Each of the host's two handshakes meets a fresh server attempt.
        Background device([&] { server.Accept(raw.info.listenFd); });
        HostApi::HostSocketTy host("127.0.0.1", raw.port, 0, 0);
        host.SetHandshakeTimeout(kShortHandshake);
        EXPECT_EQ(host.ConnectClientStart(), HostApi::HOST_SOCKET_CONNECT_FAIL) << c.name;
        // A failed connect must leave the host without a descriptor.
        EXPECT_EQ(host.GetFd(), -1) << c.name;
        device.Join();
    }
}

TEST_F(LinkTlsPeerTest, SilentPeerCannotHoldEitherHandshake)
{
    Listener listener;
    // A TCP client that connects and never sends a hello. AcceptOne must give up within the bound
    // instead of waiting on it.
    int silentClient = RawTlsPeer::ConnectTcp(listener.port);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(listener.AcceptOne(), DevApi::TARGET_SOCKET_FAIL);
    // Two attempts (the second with restored files), each bounded.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    close(silentClient);

    // A device port that accepts but never answers the client hello.
    Listener silentServer;
    HostApi::HostSocketTy host("127.0.0.1", silentServer.port, 0, 0);
    host.SetHandshakeTimeout(kShortHandshake);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.ConnectClientStart(), HostApi::HOST_SOCKET_CONNECT_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A peer that takes its time costs the handshake a few steps, each woken by
// the peer's bytes, not one step per pause while it waits.
TEST_F(LinkTlsPeerTest, HandshakeWaitsForThePeerInsteadOfRetryingInPauses)
{
    constexpr auto serverDelay = std::chrono::milliseconds(300);
    // Steps a handshake needs when each one is woken by the peer.
    constexpr int kFewSteps = 20;
    Listener raw;
    RawTlsPeer::Options serverOptions = ClientWith(CertDir::Get().pki.server);
    serverOptions.server = true;
    RawTlsPeer server(serverOptions);
    // The client's hello waits in the socket while the server is slow to answer.
    Background device([&] {
        std::this_thread::sleep_for(serverDelay);
        EXPECT_TRUE(server.Accept(raw.info.listenFd));
    });
    std::string failedStep;
    // A client-side context with only the CA loaded, built outside the socket classes so that
    // LinkTlsHandshake can be timed on its own.
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(LinkTlsNewCtx(false, failedStep));
    ASSERT_NE(ctx, nullptr) << failedStep;
    ASSERT_TRUE(LinkTlsLoadCa(ctx.get(), CertDir::Get().certDir + "/ca.crt"));
    int fd = RawTlsPeer::ConnectTcp(raw.port);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    auto start = std::chrono::steady_clock::now();
    LinkHandshakeResult hs = LinkTlsHandshake(ssl.get(), fd, false, Zok::SystemClock(), std::chrono::seconds(5));
    EXPECT_GT(hs.ret, 0) << "ssl_err=" << hs.sslErr;
    EXPECT_FALSE(hs.timedOut);
    // The 50 ms slack allows for timing between the server thread's sleep and the handshake start.
    // The handshake cannot finish much before the server begins answering.
    EXPECT_GE(std::chrono::steady_clock::now() - start, serverDelay - std::chrono::milliseconds(50));
    EXPECT_GT(hs.retriesLeft, kLinkHandshakeRetries - kFewSteps);
    device.Join();
    // The session is freed before its descriptor is closed.
    ssl.reset();
    close(fd);
}

TEST_F(LinkTlsPeerTest, PassPhraseIsReleasedAfterEveryKeyLoad)
{
    // Installing the source again drops the contexts earlier tests kept.
    SetLinkPassWdSource(&kTestSource);
    // Counted from this point, because earlier tests in the process have already loaded keys.
    int loadsBefore = g_passWdLoads.load();
    for (int connection = 0; connection < 2; ++connection) {
        Listener listener;
        Background device([&] { EXPECT_EQ(listener.AcceptOne(), 0); });
        HostApi::HostSocketTy host("127.0.0.1", listener.port, 0, 0);
        ASSERT_EQ(host.ConnectClientStart(), 0);
        device.Join();
        EXPECT_EQ(g_passWdOut.load(), 0);
    }
    // One load per end, each released before its set-up returned; the second
    // connection reuses both contexts.
    EXPECT_EQ(g_passWdLoads.load() - loadsBefore, 2);
}

namespace {

// Runs openssl s_client against the device port; its exit status and output.
// It sends one byte ('Q' would be its quit command) and stays a second to
// hear a TLS 1.3 server's verdict on its certificate, which comes after the
// client's side of the handshake has finished.
int RunSClient(int port, const std::string& extra, std::string& output)
{
    // The client is given the CA through a file written under its own name in the certificate
    // directory.
    CertDir& certs = CertDir::Get();
    std::string ca = certs.Pem("cli-ca.crt", certs.caPem);
    // timeout stops the client after 10 s. -verify_return_error makes it abort if the device's
    // certificate fails verification, and 2>&1 collects its errors into the same output.
    std::string cmd = "(printf 'z'; sleep 1) | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                      " -CAfile " + ca + " -verify_return_error " + extra + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char line[512];
    output.clear();
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        output += line;
    }
    int status = pclose(pipe);
    // A client stopped by a signal, or a failed popen, gives -1. Otherwise the client's exit code
    // is returned, 124 when timeout ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(LinkTlsPeerTest, IndependentClientFindsOnlyMutualTls13Open)
{
    CertDir& certs = CertDir::Get();
    std::string cert = certs.Pem("cli.crt", certs.pki.client.certPem);
    std::string key = certs.Pem("cli.key", certs.pki.client.keyPem);
    struct Case {
        const char* name;
        std::string args;
        bool connects;
    };
    // Only the last case offers both TLS 1.3 and a client certificate, and only it may reach the
    // device's session.
    const Case cases[] = {
        {"TLS 1.2", "-tls1_2 -cert " + cert + " -key " + key, false},
        {"TLS 1.3 without a certificate", "-tls1_3", false},
        {"TLS 1.3 with the client certificate", "-tls1_3 -cert " + cert + " -key " + key, true},
    };
    for (const auto& c : cases) {
        Listener listener;
        std::atomic<int> result{1};
        Bytes got;
        Background device([&] {
            result.store(listener.AcceptOne());
            if (result.load() == 0) {
                int fd = listener.info.GetSocketFd();
                DevApi::TargetTlsTy tls = listener.info.TakeTlsInfo();
                // The byte the client sent inside the session.
                DeviceReadExact(listener.info, fd, &tls.serverSsl, got, 1);
            }
        });
        std::string output;
        int status = RunSClient(listener.port, c.args, output);
        device.Join();
        EXPECT_EQ(result.load() == 0, c.connects) << c.name << "\n" << output;
        EXPECT_EQ(got == Bytes{'z'}, c.connects) << c.name << "\n" << output;
        if (c.connects) {
            EXPECT_EQ(status, 0) << c.name << "\n" << output;
            EXPECT_NE(output.find("TLSv1.3"), std::string::npos) << output;
        } else {
            // With TLS 1.3, the client's side of the handshake can finish before the device
            // refuses its certificate. s_client may then exit with 0 and only print the alert, so
            // either sign counts as a refusal.
            EXPECT_TRUE(status != 0 || output.find("alert") != std::string::npos) << c.name << "\n" << output;
        }
    }
}

TEST_F(LinkTlsPeerTest, UnloadableCertificateIsRestoredFromItsBackupForTheSecondAttempt)
{
    CertDir& certs = CertDir::Get();
    std::string crt = certs.certDir + "/" + ZokTest::kServiceCertFile;
    std::string original = ZokTest::ReadFile(crt);
    // A backup of the service certificate and its list is written before the live file is spoiled,
    // so the second attempt has something to restore from.
    ZokTest::WriteBackup(certs.certDir, certs.dir.File("cert-bak"), certs.dir.File("conf/cert_list"),
                         {ZokTest::kServiceCertFile});
    certs.dir.Write("cert/service.crt", "not a certificate");
    Listener listener;
    std::atomic<int> result{1};
    ZokTest::LogCapture log;
    Background device([&] { result.store(listener.AcceptOne()); });
    RawTlsPeer client(ClientWith(certs.pki.client));
    // The connection must succeed even though the first load of the certificate fails and is
    // logged.
    EXPECT_TRUE(client.Connect(listener.port));
    device.Join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(log.Contains("[LINK]Target Load server certificate file to ctx failed."));
    // After the restore, the live file is byte-for-byte the original again.
    EXPECT_EQ(ZokTest::ReadFile(crt), original);
}

TEST_F(LinkTlsPeerTest, RunOfTlsReadFailuresIsLoggedOnce)
{
    // Bytes that are no TLS record, written under the session.
    const char garbage[] = "this is not a TLS record at all";
    // The garbage string is 31 characters and 32 bytes with its terminator. All 32 are written raw
    // to the descriptor under the TLS session.
    uint8_t room[64];
    {
        Listener listener;
        std::atomic<int> accepted{1};
        Background device([&] { accepted.store(listener.AcceptOne()); });
        RawTlsPeer client(ClientWith(CertDir::Get().pki.client));
        ASSERT_TRUE(client.Connect(listener.port));
        device.Join();
        ASSERT_EQ(accepted.load(), 0);
        int fd = listener.info.GetSocketFd();
        DevApi::TargetTlsTy tls = listener.info.TakeTlsInfo();
        ASSERT_EQ(write(client.fd, garbage, sizeof(garbage)), static_cast<ssize_t>(sizeof(garbage)));
        ASSERT_TRUE(WaitReadable(fd, 5000));
        ZokTest::LogCapture log;
        LinkBuffTy buf{room, sizeof(room)};
        unsigned got = 0;
        // Two failed reads in a row must produce a single log line, not one per read.
        EXPECT_EQ(DevApi::TargetConnectRead(listener.info, fd, &tls.serverSsl, buf, &got), DevApi::TARGET_SOCKET_FAIL);
        EXPECT_EQ(DevApi::TargetConnectRead(listener.info, fd, &tls.serverSsl, buf, &got), DevApi::TARGET_SOCKET_FAIL);
        EXPECT_EQ(log.Count("[LINK]ConnectRecv SSL_read failed."), 1u);
    }
    {
        Listener raw;
        RawTlsPeer::Options opt = ClientWith(CertDir::Get().pki.server);
        opt.server = true;
        RawTlsPeer server(opt);
        std::atomic<bool> accepted{false};
        Background device([&] { accepted.store(server.Accept(raw.info.listenFd)); });
        HostApi::HostSocketTy host("127.0.0.1", raw.port, 0, 1);
        ASSERT_EQ(host.ConnectClientStart(), 0);
        device.Join();
        ASSERT_TRUE(accepted.load());
        ASSERT_EQ(write(server.fd, garbage, sizeof(garbage)), static_cast<ssize_t>(sizeof(garbage)));
        ZokTest::LogCapture log;
        int len = 0;
        int first = HostApi::HOST_SOCKET_NO_DATA;
        // The host's ConnectRecv may report NO_DATA before the garbage arrives. Up to 100 tries
        // are made, and the first answer other than NO_DATA must be READ_FAIL.
        for (int i = 0; i < 100 && first == HostApi::HOST_SOCKET_NO_DATA; ++i) {
            first = host.ConnectRecv(LinkBuffTy{room, sizeof(room)}, len);
        }
        EXPECT_EQ(first, HostApi::HOST_SOCKET_READ_FAIL);
        EXPECT_EQ(host.ConnectRecv(LinkBuffTy{room, sizeof(room)}, len), HostApi::HOST_SOCKET_READ_FAIL);
        EXPECT_EQ(log.Count("[LINK]ConnectRecv SSL_read failed."), 1u);
    }
}

namespace {

// A device connection from a raw TLS client, taken daemon style.
struct DeviceTlsSession {
    // listener is declared before client and so is built first. Open then has a port ready to
    // connect to.
    explicit DeviceTlsSession(const RawTlsPeer::Options& clientOptions) : client(clientOptions) {}
    // Both handshake sides; false when either failed.
    bool Open()
    {
        std::atomic<int> accepted{1};
        Background device([&] { accepted.store(listener.AcceptOne()); });
        bool connected = client.Connect(listener.port);
        device.Join();
        // The descriptor and the session are read after the join, once AcceptOne has stored them.
        fd = listener.info.GetSocketFd();
        tls = listener.info.TakeTlsInfo();
        return connected && accepted.load() == 0;
    }

    Listener listener;
    RawTlsPeer client;
    int fd = -1;
    DevApi::TargetTlsTy tls;
};

// A host connection to a raw TLS server.
struct HostTlsSession {
    // host is initialised with raw.port, which is valid only because raw is declared, and so
    // constructed, before host. Reordering the members would read the port of an unbuilt listener.
    explicit HostTlsSession(const RawTlsPeer::Options& serverOptions)
        : server(serverOptions), host("127.0.0.1", raw.port, 0, 1)
    {
    }
    bool Open()
    {
        std::atomic<bool> accepted{false};
        Background device([&] { accepted.store(server.Accept(raw.info.listenFd)); });
        int connected = host.ConnectClientStart();
        device.Join();
        return connected == 0 && accepted.load();
    }

    Listener raw;
    RawTlsPeer server;
    HostApi::HostSocketTy host;
};

}  // namespace

// One record read with less room than it holds: the rest stays decrypted in
// the session, where poll cannot see it. Both ends still get every byte
// without further traffic.
TEST_F(LinkTlsPeerTest, BytesLeftInTheSessionBySmallReadsAreStillDelivered)
{
    // The bytes run from 1 to 100, so every position is distinct and a lost or repeated byte
    // changes the comparison.
    Bytes record(100);
    for (size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<uint8_t>(i + 1);
    }
    constexpr int smallRoom = 10;
    uint8_t room[smallRoom];
    RawTlsPeer::Options serverOptions = ClientWith(CertDir::Get().pki.server);
    serverOptions.server = true;
    {
        DeviceTlsSession device(ClientWith(CertDir::Get().pki.client));
        ASSERT_TRUE(device.Open());
        EXPECT_FALSE(LinkTlsPending(device.tls.serverSsl));
        ASSERT_EQ(SSL_write(device.client.ssl.get(), record.data(), static_cast<int>(record.size())), 100);
        ASSERT_TRUE(WaitReadable(device.fd, 5000));
        LinkBuffTy buf{room, smallRoom};
        unsigned got = 0;
        ASSERT_EQ(DevApi::TargetConnectRead(device.listener.info, device.fd, &device.tls.serverSsl, buf, &got), 0);
        // Only 10 of the 100 bytes fit. The other 90 are decrypted and held in the session, so the
        // socket shows nothing readable while LinkTlsPending reports true. A null session reports
        // false.
        EXPECT_EQ(got, static_cast<unsigned>(smallRoom));
        EXPECT_FALSE(WaitReadable(device.fd, 0));
        EXPECT_TRUE(LinkTlsPending(device.tls.serverSsl));
        EXPECT_FALSE(LinkTlsPending(nullptr));

        // The receive loops rely on this: a read with room for the rest of a
        // record takes it all, and the next record still waits in the socket.
        Bytes rest(4096);
        LinkBuffTy big{rest.data(), static_cast<int>(rest.size())};
        ASSERT_EQ(DevApi::TargetConnectRead(device.listener.info, device.fd, &device.tls.serverSsl, big, &got), 0);
        // The 4096-byte read takes exactly the 90 remaining bytes and nothing from later records.
        EXPECT_EQ(got, record.size() - smallRoom);
        EXPECT_FALSE(LinkTlsPending(device.tls.serverSsl));
        ASSERT_EQ(SSL_write(device.client.ssl.get(), record.data(), static_cast<int>(record.size())), 100);
        ASSERT_EQ(SSL_write(device.client.ssl.get(), record.data(), static_cast<int>(record.size())), 100);
        ASSERT_TRUE(WaitReadable(device.fd, 5000));
        ASSERT_EQ(DevApi::TargetConnectRead(device.listener.info, device.fd, &device.tls.serverSsl, big, &got), 0);
        // Two records are waiting, yet one read returns only 100 bytes. The second record stays in
        // the socket, and that is what WaitReadable checks.
        EXPECT_EQ(got, record.size());
        EXPECT_FALSE(LinkTlsPending(device.tls.serverSsl));
        EXPECT_TRUE(WaitReadable(device.fd, 0)) << "the second record was taken into the session";
    }
    {
        HostTlsSession peer(serverOptions);
        ASSERT_TRUE(peer.Open());
        ASSERT_EQ(SSL_write(peer.server.ssl.get(), record.data(), static_cast<int>(record.size())), 100);
        Bytes received;
        // The first read waits for the record; every later one finds its rest in the session.
        for (int i = 0; i < 100 && received.empty(); ++i) {
            int len = 0;
            ASSERT_NE(peer.host.ConnectRecv(LinkBuffTy{room, smallRoom}, len), HostApi::HOST_SOCKET_READ_FAIL);
            received.insert(received.end(), room, room + len);
        }
        // The 100 bytes come in 10-byte reads, 10 reads in all. Every read after the first must
        // return OK with data already in the session, without waiting on the socket.
        while (received.size() < record.size()) {
            int len = 0;
            ASSERT_EQ(peer.host.ConnectRecv(LinkBuffTy{room, smallRoom}, len), HostApi::HOST_SOCKET_OK)
                << "after " << received.size() << " bytes";
            received.insert(received.end(), room, room + len);
        }
        EXPECT_EQ(received, record);

        // A data channel's session reads records ahead: the second of two
        // records waits in the session, not in the socket, and is delivered
        // without further traffic.
        ASSERT_EQ(SSL_write(peer.server.ssl.get(), record.data(), static_cast<int>(record.size())), 100);
        ASSERT_EQ(SSL_write(peer.server.ssl.get(), record.data(), static_cast<int>(record.size())), 100);
        Bytes big(4096);
        received.clear();
        for (int i = 0; i < 100 && received.empty(); ++i) {
            int len = 0;
            ASSERT_NE(peer.host.ConnectRecv(LinkBuffTy{big.data(), static_cast<int>(big.size())}, len),
                      HostApi::HOST_SOCKET_READ_FAIL);
            received.insert(received.end(), big.data(), big.data() + len);
        }
        while (received.size() < 2 * record.size()) {
            int len = 0;
            ASSERT_EQ(peer.host.ConnectRecv(LinkBuffTy{big.data(), static_cast<int>(big.size())}, len),
                      HostApi::HOST_SOCKET_OK)
                << "after " << received.size() << " bytes";
            received.insert(received.end(), big.data(), big.data() + len);
        }
        // Both records must come through, whether one read or several delivers them.
        EXPECT_EQ(received.size(), 2 * record.size());
    }
}

// A peer that sends the start of a record and stops holds a read no longer
// than the handshake limit, on either end; the connection then counts as gone.
TEST_F(LinkTlsPeerTest, PeerStoppingInsideARecordHoldsAReadOnlyForTheHandshakeLimit)
{
    // Head of an application-data record of 64 bytes, then only 3 of them.
    const uint8_t partial[] = {0x17, 0x03, 0x03, 0x00, 0x40, 0x01, 0x02, 0x03};
    // The handshake limit also bounds a read stuck inside a record. 200 ms is the limit, and 3 s
    // is the most the test allows for the whole call.
    constexpr auto limit = std::chrono::milliseconds(200);
    constexpr auto bound = std::chrono::seconds(3);
    uint8_t room[64];
    RawTlsPeer::Options serverOptions = ClientWith(CertDir::Get().pki.server);
    serverOptions.server = true;
    {
        DeviceTlsSession device(ClientWith(CertDir::Get().pki.client));
        ASSERT_TRUE(device.Open());
        // Set after Open, so the handshake itself ran with the default limit.
        device.listener.info.SetHandshakeTimeout(limit);
        ASSERT_EQ(write(device.client.fd, partial, sizeof(partial)), static_cast<ssize_t>(sizeof(partial)));
        ASSERT_TRUE(WaitReadable(device.fd, 5000));
        ZokTest::LogCapture log;
        LinkBuffTy buf{room, sizeof(room)};
        unsigned got = 0;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(DevApi::TargetConnectRead(device.listener.info, device.fd, &device.tls.serverSsl, buf, &got),
                  DevApi::TARGET_SOCKET_GONE);
        auto held = std::chrono::steady_clock::now() - start;
        // The read has to last at least the limit and end well before the bound, so it neither
        // gives up early nor waits for data indefinitely.
        EXPECT_GE(held, limit);
        EXPECT_LT(held, bound);
        EXPECT_EQ(log.Count("[LINK]ConnectRecv SSL_read stopped inside a record."), 1u);
    }
    {
        HostTlsSession peer(serverOptions);
        ASSERT_TRUE(peer.Open());
        peer.host.SetHandshakeTimeout(limit);
        ASSERT_EQ(write(peer.server.fd, partial, sizeof(partial)), static_cast<ssize_t>(sizeof(partial)));
        ZokTest::LogCapture log;
        int len = 0;
        int ret = HostApi::HOST_SOCKET_NO_DATA;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 100 && ret == HostApi::HOST_SOCKET_NO_DATA; ++i) {
            // start is reset before each try, so held measures only the last call, the one that
            // ended with GONE.
            start = std::chrono::steady_clock::now();
            ret = peer.host.ConnectRecv(LinkBuffTy{room, sizeof(room)}, len);
        }
        auto held = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(ret, HostApi::HOST_SOCKET_GONE);
        EXPECT_GE(held, limit);
        EXPECT_LT(held, bound);
        EXPECT_EQ(log.Count("[LINK]ConnectRecv SSL_read stopped inside a record."), 1u);
    }
}
