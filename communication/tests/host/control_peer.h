// A scripted device daemon for control-channel tests: it accepts connections
// on 127.0.0.1, in plain TCP or inside mutual TLS 1.3, reads one request frame
// from each and lets the test decide what goes back (a whole answer, pieces,
// garbage, or nothing).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_test_support.h"
#include "link_comm_socket.h"

namespace ZokTest {

using Zok::Offload::Socket::LinkReqHead;
using Zok::Offload::Socket::LinkRespHead;

// Bytes of a status answer ('a').
inline std::vector<uint8_t> StatusAnswer(uint64_t context, uint16_t status, uint64_t result)
{
    std::vector<uint8_t> bytes(LinkRespHead::kSize, 0);
    auto* resp = reinterpret_cast<LinkRespHead*>(bytes.data());
    resp->SetMagic(Zok::Offload::Socket::kLinkRespStatusMagic);
    resp->SetStatus(status);
    resp->SetResult(result);
    resp->SetContext(context);
    return bytes;
}

// Bytes of a data answer ('q') carrying data.
inline std::vector<uint8_t> DataAnswer(uint64_t context, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> bytes(LinkRespHead::kSize + data.size(), 0);
    auto* resp = reinterpret_cast<LinkRespHead*>(bytes.data());
    resp->SetMagic(Zok::Offload::Socket::kLinkRespDataMagic);
    resp->SetLength(static_cast<uint32_t>(data.size()));
    resp->SetContext(context);
    std::copy(data.begin(), data.end(), bytes.begin() + LinkRespHead::kSize);
    return bytes;
}

// Files of the peer's side of mutual TLS: its certificate and key, and the CA
// that must have signed the host's certificate.
struct PeerTls {
    std::string certFile;
    std::string keyFile;
    std::string caFile;
};

// One accepted connection, closed when the object ends.
class PeerConn {
public:
    PeerConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~PeerConn()
    {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
        close(fd_);
    }
    PeerConn(const PeerConn&) = delete;
    PeerConn& operator=(const PeerConn&) = delete;

    bool Send(const uint8_t* data, size_t len)
    {
        while (len > 0) {
            int n = ssl_ != nullptr ? SSL_write(ssl_, data, static_cast<int>(len))
                                    : static_cast<int>(send(fd_, data, len, MSG_NOSIGNAL));
            if (n <= 0) {
                return false;
            }
            data += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }
    bool Send(const std::vector<uint8_t>& bytes) { return Send(bytes.data(), bytes.size()); }
    int Fd() const { return fd_; }

    bool Recv(uint8_t* data, size_t len)
    {
        while (len > 0) {
            int n = ssl_ != nullptr ? SSL_read(ssl_, data, static_cast<int>(len))
                                    : static_cast<int>(recv(fd_, data, len, 0));
            if (n <= 0) {
                return false;
            }
            data += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_;
};

class ControlPeer {
public:
    // Called on the peer's thread with the connection and the whole request
    // frame; returns true to close the connection, false to hold it open
    // (silent daemon) until the peer ends.
    using Reply = std::function<bool(PeerConn& conn, const std::vector<uint8_t>& request)>;

    explicit ControlPeer(Reply reply, const PeerTls* tls = nullptr) : reply_(std::move(reply))
    {
        if (tls != nullptr) {
            ctx_ = NewServerCtx(*tls);
        }
        if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
            return;  // no port: every test of it fails
        }
        listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
        int port = BindLoopback(listenFd_);
        if (port > 0 && listen(listenFd_, kBacklog) == 0) {
            port_ = port;
        }
        thread_ = std::thread([this] { Loop(); });
    }

    ~ControlPeer()
    {
        stop_ = true;
        char byte = 0;
        (void)!write(stopPipe_[1], &byte, 1);
        if (thread_.joinable()) {
            thread_.join();
        }
        held_.clear();
        for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        if (ctx_ != nullptr) {
            SSL_CTX_free(ctx_);
        }
    }
    ControlPeer(const ControlPeer&) = delete;
    ControlPeer& operator=(const ControlPeer&) = delete;

    int Port() const { return port_; }
    // Whole request frames received.
    int Requests() const { return requests_.load(); }
    // Connections whose TLS handshake failed.
    int RefusedHandshakes() const { return refused_.load(); }

private:
    static constexpr int kBacklog = 64;
    static constexpr int kIoTimeoutSec = 5;

    static SSL_CTX* NewServerCtx(const PeerTls& tls)
    {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_use_certificate_file(ctx, tls.certFile.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, tls.keyFile.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_load_verify_locations(ctx, tls.caFile.c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        return ctx;
    }

    // The connection, inside TLS when the peer has a context; null when the handshake failed.
    std::unique_ptr<PeerConn> Wrap(int fd)
    {
        // A host that stops talking cannot hold the peer's thread.
        timeval limit{kIoTimeoutSec, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        if (ctx_ == nullptr) {
            return std::make_unique<PeerConn>(fd, nullptr);
        }
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        auto conn = std::make_unique<PeerConn>(fd, ssl);
        if (SSL_accept(ssl) != 1) {
            ++refused_;
            return nullptr;
        }
        return conn;
    }

    void Loop()
    {
        pthread_setname_np(pthread_self(), "ctl_peer");
        while (!stop_) {
            // Asleep until a host connects or the peer ends.
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) <= 0 || (fds[0].revents & POLLIN) == 0) {
                continue;
            }
            int fd = accept(listenFd_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            std::unique_ptr<PeerConn> conn = Wrap(fd);
            if (conn == nullptr) {
                continue;
            }
            std::vector<uint8_t> request(LinkReqHead::kSize);
            bool whole = conn->Recv(request.data(), request.size());
            if (whole) {
                auto length = reinterpret_cast<const LinkReqHead*>(request.data())->Length();
                request.resize(LinkReqHead::kSize + length);
                whole = conn->Recv(request.data() + LinkReqHead::kSize, length);
            }
            if (whole) {
                ++requests_;
            }
            if (whole && !reply_(*conn, request)) {
                held_.push_back(std::move(conn));
            }
        }
    }

    Reply reply_;
    SSL_CTX* ctx_ = nullptr;
    int listenFd_ = -1;
    // Written once when the peer ends, to wake its thread.
    int stopPipe_[2] = {-1, -1};
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> refused_{0};
    std::vector<std::unique_ptr<PeerConn>> held_;
    std::thread thread_;
};

}  // namespace ZokTest
