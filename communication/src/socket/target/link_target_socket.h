// The device end's socket layer: the daemon channel's listening socket,
// accepting a host connection with the first TLS handshake, the TLS server
// context, whole-frame sends with bounded retries, reads and closing.
// Every function has a TLS form and a plain form; g_targetTlsFlag picks one.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "link_comm_socket.h"
#include "zok_clock.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// The target link's TLS switch: true at load, set once at link start from
// target_tls_switch before any connection exists, then only read.
extern std::atomic<bool> g_targetTlsFlag;

namespace Zok::Offload::Socket::Device::Api::V1 {

// Result codes of the device socket layer.
enum TargetSocketCode : int {
    TARGET_SOCKET_OK = 0,
    // A system or TLS call failed, a set-up step failed, or the peer address has no text.
    TARGET_SOCKET_FAIL = -1,
    // No connection waiting.
    TARGET_SOCKET_NO_CONN = -2,
    // The peer was refused by the caller's admission check; its connection is closed.
    TARGET_SOCKET_REFUSED = -3,
    // The connection is gone: peer closed, no session, descriptor -1, channel closed,
    // the peer stopped inside a TLS record for longer than the handshake limit,
    // or it took no byte of a frame for the send stall limit.
    TARGET_SOCKET_GONE = -4,
    // No socket could be created.
    TARGET_SOCKET_NO_SOCKET = -5,
    // Would block (at once from single steps; after the budget from TargetConnectSend).
    TARGET_SOCKET_WOULD_BLOCK = -6,
    // accept failed for want of descriptors or memory: the caller backs off.
    TARGET_SOCKET_NO_DESCRIPTOR = -7,
};

// TLS state of one connection: the server context and the session, owned.
// Move-only; whatever it still holds is freed when it ends.
class TargetTlsTy {
public:
    TargetTlsTy() = default;
    ~TargetTlsTy();
    TargetTlsTy(TargetTlsTy&& other) noexcept;
    TargetTlsTy& operator=(TargetTlsTy&& other) noexcept;
    TargetTlsTy(const TargetTlsTy&) = delete;
    TargetTlsTy& operator=(const TargetTlsTy&) = delete;

    // Frees the session, then the context (no close-notify is sent).
    void Free();

    SSL_CTX* serverCtx = nullptr;
    SSL* serverSsl = nullptr;
};

// One socket of the device end: a listening record (daemon channel) or a
// connection record around a handed-over descriptor (executor data channel).
class TargetSocketTy {
public:
    // Longest a TLS handshake may take before the connection is refused.
    static constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{10000};
    // Longest a frame's write waits for a peer that takes no byte of it; the
    // connection is then given up as gone. A data channel never waits in a
    // write: the rest of a frame it keeps for later is given up after this long.
    static constexpr std::chrono::milliseconds kSendStallLimit{5000};

    // Listening form.
    TargetSocketTy(const std::string& ip, unsigned port, unsigned channelId, Zok::Clock& clock = Zok::SystemClock());
    // Connection form.
    TargetSocketTy(int socketFd, unsigned channelId, Zok::Clock& clock = Zok::SystemClock());
    // Ends the TLS state, the connection and the listening socket, in this order.
    ~TargetSocketTy();
    TargetSocketTy(const TargetSocketTy&) = delete;
    TargetSocketTy& operator=(const TargetSocketTy&) = delete;

    int GetSocketFd() const { return socketFd.load(); }
    std::string GetClientIp() const { return clientIp; }
    // Hands the session and context of the connection just accepted to the caller.
    TargetTlsTy TakeTlsInfo();

    void SetHandshakeTimeout(std::chrono::milliseconds timeout) { handshakeTimeout = timeout; }
    void SetSendStallLimit(std::chrono::milliseconds limit) { sendStallLimit = limit; }

    std::atomic<bool> readErrLogged{false};
    std::string ip;
    unsigned port = 0;
    int listenFd = -1;
    // Atomic so that a send loop on another thread sees a closed data channel.
    std::atomic<int> socketFd{-1};
    unsigned channelId = 0;
    std::string clientIp;
    TargetTlsTy tlsInfo;
    // Serialises every use of the record's TLS state.
    std::mutex tlsMutex;
    // Held by a writer from a frame's first byte to its last; by a writer
    // that never waits (TargetConnectSendReady) only while it writes.
    std::mutex sendMutex;
    Zok::Clock& clock;
    std::chrono::milliseconds handshakeTimeout = kDefaultHandshakeTimeout;
    std::chrono::milliseconds sendStallLimit = kSendStallLimit;
    // A send gave up on a peer that took nothing: closing resets the connection.
    std::atomic<bool> resetOnClose{false};
    // Failed accepts are logged at most once per interval, with their count,
    // so a listener out of descriptors cannot flood the log.
    std::chrono::milliseconds acceptLogInterval{10000};
    Zok::Clock::TimePoint acceptLoggedAt{};
    bool acceptLogged = false;
    uint64_t acceptFailures = 0;
};

// Set-up.
int SetFdFlag(TargetSocketTy& info, int fd);
int ConnectServerListen(TargetSocketTy& info);
// Accepts one waiting connection (close-on-exec) and, with TLS on, runs the
// first handshake, waiting for the peer at most handshakeTimeout. 0 with the
// connection in socketFd, clientIp and tlsInfo; -2 none waiting, -7 no
// descriptor or memory left (back off), -1 another failure.
int ConnectServerAccept(TargetSocketTy& info);
// The same, but the peer's address text is shown to `admit` before any TLS
// set-up; a peer it refuses is closed at once and gives -3.
int ConnectServerAccept(TargetSocketTy& info, const std::function<bool(const std::string&)>& admit);
// The same without waiting for the peer: the connection is non-blocking and,
// with TLS on, tlsInfo holds a session ready for a handshake that the caller
// drives step by step (TlsAcceptStep).
int ConnectServerAcceptBegin(TargetSocketTy& info, const std::function<bool(const std::string&)>& admit);

// TLS.
// Builds the server context and a session on fd in the record's tlsInfo,
// without a handshake step. Only when our own files do not load is the
// context built once more from the restored backup: a handshake that a peer
// failed cannot be repeated on its connection. 0 or -1 (nothing left in tlsInfo).
int TlsAcceptBegin(TargetSocketTy& info, int fd);
// One non-blocking step of the server handshake on tls: 0 done, -6 not yet
// (wantWrite: wait for writability rather than readability), -1 failed.
int TlsAcceptStep(TargetSocketTy& info, TargetTlsTy& tls, int fd, bool& wantWrite);
// SHA-256 of the certificate the peer of a finished handshake presented (and
// the handshake verified), as hexadecimal text; "" without a session or a
// certificate.
std::string TlsPeerCertDigest(const TargetTlsTy& tls);
// The whole handshake on fd, waiting for the peer at most handshakeTimeout.
int TlsAccept(TargetSocketTy& info, int fd, bool restore);
int TlsTargetCreateCtx(TargetSocketTy& info, bool restore);
int TlsTargetCtxDeal(TargetSocketTy& info, const std::string& certPath, const std::string& keyPath, bool restore);
int TlsAcceptDeal(TargetSocketTy& info, int fd);
void TlsAcceptEndNotLock(TargetSocketTy& info, TargetTlsTy& tls);
void TlsAcceptEnd(TargetSocketTy& info, TargetTlsTy& tls);
void TlsAcceptEnd(TargetSocketTy& info);

// Sending; the frame is never freed here.
int TargetSocketSend(TargetSocketTy& info, int fd, const LinkBuffTy& frame, int remain);
int TargetTlsSend(TargetSocketTy& info, SSL** ssl, const LinkBuffTy& frame, int remain);
int TargetConnectSend(TargetSocketTy& info, int fd, SSL** ssl, const LinkBuffTy& frame);
int TargetConnectSend(TargetSocketTy& info, const LinkBuffTy& frame);
// Writes what the connection takes now of frame, from byte `sent` on, never
// waiting; `sent` moves past every byte written. 0 once the whole frame is
// out, -6 when the socket takes no more for now, -4 when the connection is
// gone, -1 on another failure.
int TargetConnectSendReady(TargetSocketTy& info, const LinkBuffTy& frame, int& sent);
// A peer that took no byte of a frame for the stall limit: logged, and the
// connection is reset when it is closed.
void TargetSendStalled(TargetSocketTy& info, int fd);
// Bytes written on the connection that its peer has not taken yet (TCP's
// send queue, acknowledged bytes gone): -1 when that cannot be told.
int TargetSendQueued(TargetSocketTy& info);

// Reading.
int TargetSocketRead(TargetSocketTy& info, int fd, LinkBuffTy& buf, unsigned* received);
int TargetTlsRead(TargetSocketTy& info, SSL** ssl, LinkBuffTy& buf, unsigned* received);
int TargetConnectRead(TargetSocketTy& info, int fd, SSL** ssl, LinkBuffTy& buf, unsigned* received);
int TargetConnectRead(TargetSocketTy& info, LinkBuffTy& buf, unsigned* received);
// One read that never waits: 0 with bytes, -6 nothing yet (wantWrite: the
// session must write first), -4 the peer closed, -1 failed. Logs nothing.
int TargetConnectReadStep(TargetSocketTy& info, int fd, SSL* ssl, LinkBuffTy& buf, unsigned* received,
                          bool& wantWrite);
// The connection's next bytes if they are there already, never waiting: the
// codes of TargetConnectReadStep. Logs nothing.
int TargetConnectReadReady(TargetSocketTy& info, LinkBuffTy& buf, unsigned* received);
// Bytes the TLS session already holds for the next read, which the socket no
// longer shows as readable (always false in plain TCP).
bool TargetConnectPending(TargetSocketTy& info);

// Closing.
void ConnectEnd(TargetSocketTy& info);
void ConnectEnd(TargetSocketTy& info, int fd);
void ListenEnd(TargetSocketTy& info);

}  // namespace Zok::Offload::Socket::Device::Api::V1
