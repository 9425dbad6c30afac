// A host stand-in for device-link tests: one TCP connection to the daemon
// port on 127.0.0.1 from a chosen loopback address, optionally inside mutual
// TLS 1.3, on which the test writes request bytes of its choice and reads
// the 24-byte answer head, or sees the connection closed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link_comm_socket.h"

namespace ZokTest {

// Client certificate, key and the CA that signed the daemon's certificate.
struct ClientTls {
    std::string certFile;
    std::string keyFile;
    std::string caFile;
};

struct LinkAnswer {
    uint8_t magic = 0;
    uint16_t status = 0;
    uint64_t result = 0;
    uint64_t context = 0;
};

// A request frame: head and payload, every field as the test wants it.
inline std::vector<uint8_t> RequestFrame(uint16_t opCode, uint32_t length, uint64_t context,
                                         const std::string& text = "", uint8_t magic = 'Q')
{
    using Zok::Offload::Socket::LinkReqHead;
    std::vector<uint8_t> frame(LinkReqHead::kSize + length, 0);
    auto* head = reinterpret_cast<LinkReqHead*>(frame.data());
    head->SetMagic(magic);
    head->SetOpCode(opCode);
    head->SetLength(length);
    head->SetContext(context);
    std::memcpy(head->Payload(), text.data(), std::min<size_t>(text.size(), length));
    return frame;
}

// A channel-0 message carrying text (a command of the test daemon).
inline std::vector<uint8_t> PioFrame(uint64_t context, const std::string& text)
{
    return RequestFrame(Zok::Offload::Socket::Pio, Zok::Offload::Socket::kLinkMsgPayloadLen, context, text);
}

// The kernel's TCP queues of the loopback connection from port `from` to
// port `to`, as /proc/net/tcp shows them: false when there is no such connection.
inline bool LoopbackQueues(int from, int to, unsigned long& sendQueue, unsigned long& receiveQueue)
{
    FILE* table = fopen("/proc/net/tcp", "r");
    if (table == nullptr) {
        return false;
    }
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof(line), table) != nullptr) {
        unsigned localAddr = 0;
        unsigned localPort = 0;
        unsigned remoteAddr = 0;
        unsigned remotePort = 0;
        unsigned state = 0;
        if (sscanf(line, " %*d: %x:%x %x:%x %x %lx:%lx", &localAddr, &localPort, &remoteAddr, &remotePort, &state,
                   &sendQueue, &receiveQueue) == 7 &&
            static_cast<int>(localPort) == from && static_cast<int>(remotePort) == to) {
            found = true;
        }
    }
    fclose(table);
    return found;
}

// Waits until bytes stay unread in the socket of local port `port` whose
// peer is `peerPort`: more than `least` of them, the same count at two looks
// `settle` apart, so that a reader still taking them (slowly, on a loaded
// machine) is not taken for one that stopped. False when that did not come
// within timeoutMs.
inline bool WaitUntilLeftUnread(int port, int peerPort, unsigned long least, int timeoutMs,
                                std::chrono::milliseconds settle = std::chrono::milliseconds(100))
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    unsigned long last = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        unsigned long send = 0;
        unsigned long waiting = 0;
        if (!LoopbackQueues(port, peerPort, send, waiting)) {
            waiting = 0;
        }
        if (waiting > least && waiting == last) {
            return true;
        }
        last = waiting;
        std::this_thread::sleep_for(settle);
    }
    return false;
}

// The far end of the loopback connection from port `from` to port `to` has
// closed it: the connection waits for our close (CLOSE_WAIT) or was reset
// (gone from the table). Reads nothing from it.
inline bool LoopbackPeerClosed(int from, int to)
{
    constexpr unsigned kCloseWait = 0x08;
    FILE* table = fopen("/proc/net/tcp", "r");
    if (table == nullptr) {
        return false;
    }
    char line[512];
    bool found = false;
    unsigned state = 0;
    while (!found && fgets(line, sizeof(line), table) != nullptr) {
        unsigned localAddr = 0;
        unsigned localPort = 0;
        unsigned remoteAddr = 0;
        unsigned remotePort = 0;
        found = sscanf(line, " %*d: %x:%x %x:%x %x", &localAddr, &localPort, &remoteAddr, &remotePort, &state) == 5 &&
                static_cast<int>(localPort) == from && static_cast<int>(remotePort) == to;
    }
    fclose(table);
    return !found || state == kCloseWait;
}

// Waits until everything a client sent to a server's port has been read by
// the server (the daemon, or the executor it handed the connection to):
// nothing in flight, nothing waiting in the server's socket.
inline bool WaitUntilServerRead(int clientPort, int serverPort, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        unsigned long clientSend = 0;
        unsigned long clientReceive = 0;
        unsigned long daemonSend = 0;
        unsigned long daemonReceive = 0;
        if (LoopbackQueues(clientPort, serverPort, clientSend, clientReceive) &&
            LoopbackQueues(serverPort, clientPort, daemonSend, daemonReceive) && clientSend == 0 &&
            daemonReceive == 0) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

class LinkTestClient {
public:
    enum class Read { Answer, Closed, TimedOut };

    LinkTestClient() = default;
    ~LinkTestClient() { Close(); }
    LinkTestClient(const LinkTestClient&) = delete;
    LinkTestClient& operator=(const LinkTestClient&) = delete;

    // TCP connect from bindIp to 127.0.0.1:port, then the TLS handshake when
    // tls is given. False when either fails.
    bool Connect(int port, const std::string& bindIp = "127.0.0.1", const ClientTls* tls = nullptr)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) {
            return false;
        }
        if (receiveBuffer_ > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof(receiveBuffer_));
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, bindIp.c_str(), &local.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            return false;
        }
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
            return false;
        }
        // A handshake the daemon never takes up fails instead of hanging the test.
        timeval limit{handshakeLimitSeconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        return tls == nullptr || Handshake(*tls);
    }

    // A small receive buffer, set before Connect, makes a host that stops
    // reading stall its peer's writes sooner.
    void SetReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }

    bool Send(const std::vector<uint8_t>& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            int n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                                    : static_cast<int>(send(fd_, bytes.data() + done, bytes.size() - done,
                                                            MSG_NOSIGNAL));
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Waits up to timeoutMs for a whole answer head, or for the peer to close.
    Read ReadAnswer(LinkAnswer& answer, int timeoutMs)
    {
        using Zok::Offload::Socket::LinkRespHead;
        uint8_t head[LinkRespHead::kSize];
        bool closed = false;
        size_t got = ReadExactly(head, sizeof(head), timeoutMs, closed);
        if (got < sizeof(head)) {
            return got == 0 && closed ? Read::Closed : Read::TimedOut;
        }
        const auto* resp = reinterpret_cast<const LinkRespHead*>(head);
        answer = LinkAnswer{resp->Magic(), resp->Status(), resp->Result(), resp->Context()};
        return Read::Answer;
    }

    // The data bytes of a data answer ('q'), after its head.
    bool ReadBytes(std::vector<uint8_t>& bytes, size_t count, int timeoutMs)
    {
        bytes.assign(count, 0);
        bool closed = false;
        return ReadExactly(bytes.data(), count, timeoutMs, closed) == count;
    }

    // Reads and drops whatever comes until the peer closes the connection
    // (Closed) or timeoutMs pass (TimedOut).
    Read DrainToEnd(int timeoutMs)
    {
        std::vector<uint8_t> sink(1 << 16);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            bool closed = false;
            size_t got = left > 0 ? ReadExactly(sink.data(), sink.size(), static_cast<int>(left), closed) : 0;
            if (closed) {
                return Read::Closed;
            }
            if (got < sink.size()) {
                return Read::TimedOut;
            }
        }
    }

    struct PacedRead {
        size_t bytes = 0;
        // The peer closed the connection.
        bool closed = false;
    };

    // A host that reads slowly: takes what comes, never more than
    // bytesPerSecond since the start, until `limit` bytes, the end of
    // `duration` or the peer's close. The bytes are appended to `into` when given.
    PacedRead ReadPaced(size_t bytesPerSecond, std::chrono::milliseconds duration, size_t limit = SIZE_MAX,
                        std::vector<uint8_t>* into = nullptr)
    {
        constexpr size_t kStep = 4096;
        std::vector<uint8_t> step(kStep);
        PacedRead out;
        auto start = std::chrono::steady_clock::now();
        auto end = start + duration;
        while (out.bytes < limit && !out.closed) {
            auto now = std::chrono::steady_clock::now();
            if (now >= end) {
                break;
            }
            double seconds = std::chrono::duration<double>(now - start).count();
            auto allowed = static_cast<size_t>(seconds * static_cast<double>(bytesPerSecond));
            size_t want = std::min(kStep, limit - out.bytes);
            if (allowed < out.bytes + want) {
                // The pace allows the next step then.
                auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(out.bytes + want) /
                                                                     static_cast<double>(bytesPerSecond)));
                std::this_thread::sleep_until(std::min(due, end));
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
            size_t got = ReadExactly(step.data(), want, static_cast<int>(std::max<int64_t>(left, 1)), out.closed);
            if (into != nullptr) {
                into->insert(into->end(), step.begin(), step.begin() + static_cast<long>(got));
            }
            out.bytes += got;
        }
        return out;
    }

    // After an answer: the daemon closes the connection.
    Read ReadEnd(int timeoutMs)
    {
        LinkAnswer unused;
        return ReadAnswer(unused, timeoutMs);
    }

    // Drops the TLS session without a close-notify and runs a new handshake on
    // the same TCP connection, as a host does when its granted work-queue
    // connection becomes the queue's data channel.
    bool Rehandshake(const ClientTls& tls)
    {
        DropTls();
        return Handshake(tls);
    }

    // Forgets the TLS session without a close-notify; Send then writes raw bytes.
    void DropTls()
    {
        SSL_free(ssl_);
        ssl_ = nullptr;
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }

    // The local TCP port of the connection (0 when not connected).
    int LocalPort() const
    {
        sockaddr_in local{};
        socklen_t len = sizeof(local);
        if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
            return 0;
        }
        return ntohs(local.sin_port);
    }

    // Ends both directions, waking a thread blocked in Send.
    void Shutdown()
    {
        if (fd_ >= 0) {
            shutdown(fd_, SHUT_RDWR);
        }
    }

    void Close()
    {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (ctx_ != nullptr) {
            SSL_CTX_free(ctx_);
            ctx_ = nullptr;
        }
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    // Reads up to count bytes; fewer when the peer closed (closed set) or
    // the time ran out.
    size_t ReadExactly(uint8_t* data, size_t count, int timeoutMs, bool& closed)
    {
        size_t got = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got < count) {
            if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
                pollfd p{fd_, POLLIN, 0};
                if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                    return got;
                }
            }
            int n = ssl_ != nullptr ? SSL_read(ssl_, data + got, static_cast<int>(count - got))
                                    : static_cast<int>(recv(fd_, data + got, count - got, 0));
            if (n <= 0) {
                if (ssl_ != nullptr && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) {
                    continue;
                }
                closed = true;
                return got;
            }
            got += static_cast<size_t>(n);
        }
        return got;
    }

    bool Handshake(const ClientTls& tls)
    {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr || SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION) != 1 ||
            SSL_CTX_use_certificate_file(ctx_, tls.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_load_verify_locations(ctx_, tls.caFile.c_str(), nullptr) != 1) {
            return false;
        }
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
            return false;
        }
        return SSL_connect(ssl_) == 1;
    }

    static constexpr long handshakeLimitSeconds = 10;

    int fd_ = -1;
    int receiveBuffer_ = 0;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// Joins a thread that uses a test host when the test ends, also after a
// failed check: the host's connection is ended first, so that a send left
// waiting for room returns.
class JoinWithHost {
public:
    JoinWithHost(std::thread& thread, LinkTestClient& host) : thread_(thread), host_(host) {}
    ~JoinWithHost()
    {
        if (thread_.joinable()) {
            host_.Shutdown();
            thread_.join();
            host_.Close();
        }
    }
    JoinWithHost(const JoinWithHost&) = delete;
    JoinWithHost& operator=(const JoinWithHost&) = delete;

private:
    std::thread& thread_;
    LinkTestClient& host_;
};

}  // namespace ZokTest
