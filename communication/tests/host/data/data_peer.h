// A scripted device for data-channel tests, built on the device end's socket
// layer: it grants work queues on GetQueue (ids 1, 2, ... lowest free first),
// drops the first session without a close-notify, accepts the host's second
// handshake on the same connection, and answers the frames of the queue:
//   Pio with flag 1     acknowledged at once with status 0, result 0; one
//                       reading "hold" is also completed later, like any
//                       "hold" (an executor answers what its link acknowledged);
//   Pio "status=S result=R"  answered with S and R;
//   Pio "hold"          held; "release" answers every held one in reverse
//                       order in one write (results: 1000 + arrival number),
//                       then itself;
//   Pio "split"         one write holding every held answer (as "release")
//                       and the first 10 bytes of its own; "rest" then
//                       writes the rest of that answer, then its own;
//   Pio "stranger"      one write holding an answer with a context nobody
//                       sent, then its own answer (status 0, result 7);
//   Pio "huge"          an answer head announcing more data than a receive
//                       buffer holds;
//   Pio "drop"          the connection is closed at once;
//   other Pio           status 0, result = the channel's message count;
//   DmaWrite / DmaRead  into / out of the peer's memory at kDevBase; a read
//                       at kDevShortRead gets half the bytes asked for, one
//                       at kDevStatusRead a status answer (status 0).
// PutQueue frees the id it names; a Pio on a fresh connection (channel 0) is
// answered with status 0, result 0, and the connection closed.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link_comm_socket.h"
#include "link_target_socket.h"
#include "zok_clock.h"

namespace DataTest {

using namespace Zok::Offload::Socket;
namespace Dev = Zok::Offload::Socket::Device::Api::V1;
using Bytes = std::vector<uint8_t>;

// Device address of the peer's memory.
constexpr uint64_t kDevBase = 0x100000000ull;
// Reads at these addresses get answers that claim success without the bytes asked for.
constexpr uint64_t kDevShortRead = 0x200000000ull;
constexpr uint64_t kDevStatusRead = 0x300000000ull;

inline Bytes StatusFrame(uint64_t context, uint16_t status, uint64_t result)
{
    Bytes bytes(LinkRespHead::kSize, 0);
    auto* resp = reinterpret_cast<LinkRespHead*>(bytes.data());
    resp->SetMagic(kLinkRespStatusMagic);
    resp->SetStatus(status);
    resp->SetResult(result);
    resp->SetContext(context);
    return bytes;
}

inline Bytes DataFrame(uint64_t context, const uint8_t* data, uint32_t len)
{
    Bytes bytes(LinkRespHead::kSize + len, 0);
    auto* resp = reinterpret_cast<LinkRespHead*>(bytes.data());
    resp->SetMagic(kLinkRespDataMagic);
    resp->SetLength(len);
    resp->SetContext(context);
    if (len > 0) {
        memcpy(bytes.data() + LinkRespHead::kSize, data, len);
    }
    return bytes;
}

class DataPeer {
public:
    // Listens on a port the system picks.
    explicit DataPeer(size_t memSize = 1u << 20) : mem(memSize), listen("127.0.0.1", 0, 0)
    {
        if (Dev::ConnectServerListen(listen) == 0) {
            sockaddr_in addr{};
            socklen_t len = sizeof(addr);
            getsockname(listen.listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
            listenPort = ntohs(addr.sin_port);
        }
        acceptThread = std::thread([this] { AcceptLoop(); });
    }

    ~DataPeer()
    {
        stop = true;
        acceptThread.join();
        std::vector<std::thread> serving;
        {
            std::lock_guard<std::mutex> lock(mutex);
            serving.swap(conns);
        }
        for (auto& t : serving) {
            t.join();
        }
    }
    DataPeer(const DataPeer&) = delete;
    DataPeer& operator=(const DataPeer&) = delete;

    int Port() const { return listenPort; }
    // GetQueue answers with this result instead of a granted id when set.
    void RefuseWith(uint64_t result) { refusal = static_cast<int64_t>(result); }
    // Closes every data connection (the executor went away).
    void DropAll() { dropAll = true; }
    // Closes each granted connection before the host's second handshake.
    void CloseBeforeHandshake() { closeEarly = true; }
    int SecondHandshakes() const { return handshakes.load(); }
    int PutQueues() const { return putQueues.load(); }
    int LastPutQueue() const { return lastPut.load(); }
    int FramesOf(uint16_t opCode) const { return frames[opCode].load(); }
    uint8_t* Mem() { return mem.data(); }

private:
    static constexpr int kPollMs = 5;
    // Bytes of its own answer a "split" sends with the held ones.
    static constexpr size_t kSplitHead = 10;

    static bool Readable(int fd, SSL* ssl, int ms)
    {
        if (ssl != nullptr && SslPending(ssl)) {
            return true;
        }
        pollfd pfd{fd, POLLIN, 0};
        return poll(&pfd, 1, ms) == 1;
    }
    static bool SslPending(SSL* ssl) { return SSL_pending(ssl) > 0; }

    // Reads exactly want bytes; false when the connection ended or the peer stops.
    bool ReadExact(Dev::TargetSocketTy& info, int fd, SSL** ssl, uint8_t* into, size_t want)
    {
        size_t got = 0;
        while (got < want) {
            if (stop || (info.channelId != 0 && dropAll)) {
                return false;
            }
            if (!Readable(fd, ssl != nullptr ? *ssl : nullptr, kPollMs)) {
                continue;
            }
            LinkBuffTy buf{into + got, static_cast<int>(want - got)};
            unsigned n = 0;
            if (Dev::TargetConnectRead(info, fd, ssl, buf, &n) != 0) {
                return false;
            }
            got += n;
        }
        return true;
    }

    bool ReadFrame(Dev::TargetSocketTy& info, int fd, SSL** ssl, Bytes& frame)
    {
        frame.assign(LinkReqHead::kSize, 0);
        if (!ReadExact(info, fd, ssl, frame.data(), LinkReqHead::kSize)) {
            return false;
        }
        int size = reinterpret_cast<LinkReqHead*>(frame.data())->GetSize();
        if (size < 0) {
            return false;
        }
        frame.resize(static_cast<size_t>(size));
        return ReadExact(info, fd, ssl, frame.data() + LinkReqHead::kSize, frame.size() - LinkReqHead::kSize);
    }

    static bool SendBytes(Dev::TargetSocketTy& info, int fd, SSL** ssl, Bytes& bytes)
    {
        LinkBuffTy buf{bytes.data(), static_cast<int>(bytes.size())};
        return Dev::TargetConnectSend(info, fd, ssl, buf) == 0;
    }

    void AcceptLoop()
    {
        while (!stop) {
            if (!Readable(listen.listenFd, nullptr, kPollMs) || Dev::ConnectServerAccept(listen) != 0) {
                continue;
            }
            int fd = listen.socketFd.exchange(-1);
            Dev::TargetTlsTy tls = listen.TakeTlsInfo();
            Bytes frame;
            if (!ReadFrame(listen, fd, &tls.serverSsl, frame)) {
                close(fd);
                continue;
            }
            auto* req = reinterpret_cast<LinkReqHead*>(frame.data());
            ++frames[req->OpCode()];
            if (req->OpCode() == Pio) {
                // A channel-0 message: answered at once, then the connection ends.
                Bytes answer = StatusFrame(req->Context(), 0, 0);
                SendBytes(listen, fd, &tls.serverSsl, answer);
                close(fd);
                continue;
            }
            if (req->OpCode() == PutQueue) {
                int id = static_cast<int>(LinkLoadU32(req->Payload()));
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    granted.erase(id);
                }
                lastPut = id;
                ++putQueues;
                Bytes answer = StatusFrame(req->Context(), 0, 0);
                SendBytes(listen, fd, &tls.serverSsl, answer);
                close(fd);
                continue;
            }
            int id = Grant();
            Bytes answer = StatusFrame(req->Context(), 0, refusal >= 0 ? static_cast<uint64_t>(refusal) : id);
            SendBytes(listen, fd, &tls.serverSsl, answer);
            // The session ends without a close-notify; the connection lives on.
            tls.Free();
            std::lock_guard<std::mutex> lock(mutex);
            conns.emplace_back([this, fd, id] { Serve(fd, id); });
        }
    }

    int Grant()
    {
        std::lock_guard<std::mutex> lock(mutex);
        int id = 1;
        while (granted.count(id) != 0) {
            ++id;
        }
        granted.insert(id);
        return id;
    }

    void Serve(int fd, int id)
    {
        Dev::TargetSocketTy conn(fd, static_cast<unsigned>(id));
        if (closeEarly) {
            return;
        }
        if (g_targetTlsFlag.load()) {
            if (Dev::TlsAccept(conn, fd, false) != 0) {
                return;
            }
        }
        ++handshakes;
        SSL** ssl = &conn.tlsInfo.serverSsl;
        std::vector<std::pair<uint64_t, uint64_t>> held;
        // The part of a "split" answer not sent yet.
        Bytes tail;
        uint64_t messages = 0;
        uint64_t holdArrivals = 0;
        Bytes frame;
        while (ReadFrame(conn, fd, ssl, frame)) {
            auto* req = reinterpret_cast<LinkReqHead*>(frame.data());
            ++frames[req->OpCode()];
            Bytes out;
            if (req->OpCode() == Pio) {
                ++messages;
                std::string text(reinterpret_cast<const char*>(req->Payload()),
                                 strnlen(reinterpret_cast<const char*>(req->Payload()), kLinkMsgPayloadLen));
                unsigned status = 0;
                unsigned long long result = 0;
                if (req->Flag() == kLinkReqFlagAck) {
                    out = StatusFrame(req->Context(), 0, 0);
                    if (text == "hold") {
                        held.emplace_back(req->Context(), 1000 + ++holdArrivals);
                    }
                } else if (sscanf(text.c_str(), "status=%u result=%llu", &status, &result) == 2) {
                    out = StatusFrame(req->Context(), static_cast<uint16_t>(status), result);
                } else if (text == "hold") {
                    held.emplace_back(req->Context(), 1000 + ++holdArrivals);
                    continue;
                } else if (text == "release" || text == "split") {
                    for (auto it = held.rbegin(); it != held.rend(); ++it) {
                        Bytes one = StatusFrame(it->first, 0, it->second);
                        out.insert(out.end(), one.begin(), one.end());
                    }
                    held.clear();
                    Bytes own = StatusFrame(req->Context(), 0, messages);
                    size_t now = text == "split" ? kSplitHead : own.size();
                    out.insert(out.end(), own.begin(), own.begin() + now);
                    tail.assign(own.begin() + now, own.end());
                } else if (text == "rest") {
                    out = tail;
                    Bytes own = StatusFrame(req->Context(), 0, messages);
                    out.insert(out.end(), own.begin(), own.end());
                } else if (text == "stranger") {
                    out = StatusFrame(0xDEAD0000BEEFull, 0, 1);
                    Bytes own = StatusFrame(req->Context(), 0, 7);
                    out.insert(out.end(), own.begin(), own.end());
                } else if (text == "huge") {
                    out = DataFrame(req->Context(), nullptr, 0);
                    reinterpret_cast<LinkRespHead*>(out.data())->SetLength(5u << 20);
                } else if (text == "drop") {
                    break;
                } else {
                    out = StatusFrame(req->Context(), 0, messages);
                }
            } else if (req->OpCode() == DmaWrite) {
                const LinkDmaDesc* desc = req->Dma();
                uint64_t at = desc->DevAddr() - kDevBase;
                if (at + desc->Count() <= mem.size()) {
                    memcpy(mem.data() + at, req->DmaData(), desc->Count());
                    out = DataFrame(req->Context(), nullptr, 0);
                } else {
                    out = StatusFrame(req->Context(), 0xFFFF, 0);
                }
            } else if (req->OpCode() == DmaRead && req->Dma()->DevAddr() == kDevShortRead) {
                out = DataFrame(req->Context(), mem.data(), req->Dma()->Length() / 2);
            } else if (req->OpCode() == DmaRead && req->Dma()->DevAddr() == kDevStatusRead) {
                out = StatusFrame(req->Context(), 0, 0);
            } else if (req->OpCode() == DmaRead) {
                const LinkDmaDesc* desc = req->Dma();
                uint64_t at = desc->DevAddr() - kDevBase;
                out = at + desc->Length() <= mem.size() ? DataFrame(req->Context(), mem.data() + at, desc->Length())
                                                        : StatusFrame(req->Context(), 0xFFFF, 0);
            } else {
                continue;
            }
            if (!SendBytes(conn, fd, ssl, out)) {
                break;
            }
        }
        // Dropped without a close-notify, like an executor that went away.
        Dev::TlsAcceptEnd(conn);
        Dev::ConnectEnd(conn);
    }

    std::vector<uint8_t> mem;
    Dev::TargetSocketTy listen;
    int listenPort = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> dropAll{false};
    std::atomic<bool> closeEarly{false};
    std::atomic<int64_t> refusal{-1};
    std::atomic<int> handshakes{0};
    std::atomic<int> putQueues{0};
    std::atomic<int> lastPut{0};
    std::atomic<int> frames[8]{};
    std::mutex mutex;
    std::set<int> granted;
    std::vector<std::thread> conns;
    std::thread acceptThread;
};

}  // namespace DataTest
