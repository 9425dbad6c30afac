// A scripted device daemon for control-channel tests, in plain TCP: it accepts
// connections on 127.0.0.1, reads one request frame from each and lets the
// test decide what goes back (a whole answer, pieces, garbage, or nothing).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "link_comm_socket.h"

namespace ZokTest {

using Zok::Offload::Socket::LinkReqHead;
using Zok::Offload::Socket::LinkRespHead;

inline bool SendAllBytes(int fd, const uint8_t* data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

inline bool RecvAllBytes(int fd, uint8_t* data, size_t len)
{
    while (len > 0) {
        ssize_t n = recv(fd, data, len, 0);
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Bytes of a status answer ('a') or a data answer ('q' carrying `data`).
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

class ControlPeer {
public:
    // Called on the peer's thread with the connection and the whole request
    // frame; returns true to close the connection, false to hold it open
    // (silent daemon) until the peer ends.
    using Reply = std::function<bool(int fd, const std::vector<uint8_t>& request)>;

    explicit ControlPeer(Reply reply) : reply_(std::move(reply))
    {
        listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            listen(listenFd_, kBacklog) == 0 &&
            getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
        thread_ = std::thread([this] { Loop(); });
    }

    ~ControlPeer()
    {
        stop_ = true;
        thread_.join();
        for (int fd : held_) {
            close(fd);
        }
        close(listenFd_);
    }

    int Port() const { return port_; }
    int Requests() const { return requests_.load(); }

private:
    static constexpr int kBacklog = 64;
    static constexpr int kPollMs = 10;

    void Loop()
    {
        pthread_setname_np(pthread_self(), "ctl_peer");
        while (!stop_) {
            pollfd pfd{listenFd_, POLLIN, 0};
            if (poll(&pfd, 1, kPollMs) <= 0) {
                continue;
            }
            int fd = accept(listenFd_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            std::vector<uint8_t> request(LinkReqHead::kSize);
            bool whole = RecvAllBytes(fd, request.data(), request.size());
            if (whole) {
                auto length = reinterpret_cast<const LinkReqHead*>(request.data())->Length();
                request.resize(LinkReqHead::kSize + length);
                whole = RecvAllBytes(fd, request.data() + LinkReqHead::kSize, length);
            }
            if (whole) {
                ++requests_;
            }
            if (!whole || reply_(fd, request)) {
                close(fd);
            } else {
                held_.push_back(fd);
            }
        }
    }

    Reply reply_;
    int listenFd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace ZokTest
