// The host end's TCP connection to one device: connect, descriptor flags,
// the TLS client handshake, and byte ranges moved with poll, bounded retries
// and short pauses. It knows nothing of link frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "link_comm_socket.h"
#include "link_tls_ctx_cache.h"
#include "zok_clock.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// The host link's TLS switch: 1 at load (TLS), 0 plain; written once at link
// start from host_tls_switch before any connection exists, then only read.
extern std::atomic<uint8_t> g_hostTlsSwitch;

namespace Zok::Offload::Socket::Host::Api::V1 {

// Result codes of the host socket layer.
enum HostSocketCode : int {
    HOST_SOCKET_OK = 0,
    // Local set-up failed: socket, flags, TLS library, context, certificate, pass phrase, key, session, handshake.
    HOST_SOCKET_SETUP_FAIL = -1,
    // The socket stays full (would block).
    HOST_SOCKET_FULL = -2,
    // write or SSL_write error.
    HOST_SOCKET_WRITE_FAIL = -3,
    // TCP connect failed, or both TLS handshakes failed (ConnectClientStart only).
    HOST_SOCKET_CONNECT_FAIL = -4,
    // poll failed.
    HOST_SOCKET_POLL_FAIL = -5,
    // read or SSL_read error, or retries used up.
    HOST_SOCKET_READ_FAIL = -6,
    // Nothing to read within the receive poll time.
    HOST_SOCKET_NO_DATA = -7,
    // No connection: descriptor -1, data channel closed, no session, or the peer closed
    // (or stopped inside a TLS record for longer than the handshake limit).
    HOST_SOCKET_GONE = -8,
};

// TLS state of one connection: its own client context and session, owned.
// Move-only; whatever it still holds is freed when it ends.
class HostTlsTy {
public:
    HostTlsTy() = default;
    ~HostTlsTy();
    HostTlsTy(HostTlsTy&& other) noexcept;
    HostTlsTy& operator=(HostTlsTy&& other) noexcept;
    HostTlsTy(const HostTlsTy&) = delete;
    HostTlsTy& operator=(const HostTlsTy&) = delete;

    // Frees the session, then the context (no close-notify is sent).
    void Free();

    SSL_CTX* tlsCtx = nullptr;
    SSL* tlsSsl = nullptr;
};

class HostSocketTy {
public:
    // Longest a TLS handshake may take before it is given up.
    static constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{10000};
    // How long ConnectRecv waits for something to read.
    static constexpr int kRecvPollMs = 20;

    HostSocketTy(std::string ip, int port, int deviceId, int channelId, Zok::Clock& clock = Zok::SystemClock());
    HostSocketTy(int socketFd, int deviceId, int channelId, Zok::Clock& clock = Zok::SystemClock());
    // Ends the TLS state and closes the descriptor.
    ~HostSocketTy();
    HostSocketTy(const HostSocketTy&) = delete;
    HostSocketTy& operator=(const HostSocketTy&) = delete;

    int ConnectClientStart();
    int SetClientSocketFd(int fd);
    int TlsConnect(int fd, bool restore);
    // The client context for the next handshake: the one kept from earlier
    // connections while its files are unchanged, else a new one (always new
    // with restore).
    int TlsHostCreateCtx(bool restore);
    int TlsHostCtxCertDeal(const std::string& certPath, const std::string& keyPath, bool restore);
    void TlsConnectEnd(HostTlsTy& tls);
    void TlsConnectEnd();
    void ConnectEnd(int& fd);
    void ConnectEnd();

    // Whole range written: 0; else -2, -3, -5 or -8. Holds the send lock for
    // the whole range, so frames of two threads never interleave.
    int ConnectSend(int fd, HostTlsTy& tls, const LinkBuffTy& buff);
    int ConnectSend(const LinkBuffTy& buff);
    // Writes the last `remain` bytes of the range as far as the socket takes
    // them now, without waiting: 0 when all are out, -2 when the socket is
    // full (remain tells what is left; ConnectSend of the rest goes on where
    // this stopped), or -3 / -8. Own descriptor and TLS state.
    int ConnectSendNow(const LinkBuffTy& buff, int& remain);
    // Single write steps: bytes written (> 0), -2, -3 or -8.
    int HostTlsSend(int fd, HostTlsTy& tls, const LinkBuffTy& buff, int remain);
    int HostSocketSend(int fd, const LinkBuffTy& buff, int remain);
    // At most one read: 0 (len set when bytes were read), -5, -6, -7 or -8.
    int ConnectRecv(int fd, HostTlsTy& tls, const LinkBuffTy& buff, int& len);
    int ConnectRecv(const LinkBuffTy& buff, int& len);
    int HostTlsRead(int fd, HostTlsTy& tls, const LinkBuffTy& buff, int& len);
    // For a connection its reader's epoll reported readable: reads everything
    // it holds now into the range, without waiting, until a read would block
    // or the range is full. 0 with len bytes read (0 when there were none),
    // or -6 / -8 with len bytes read before the failure.
    int ConnectRecvReady(const LinkBuffTy& buff, int& len);
    // True when the session holds decrypted bytes not read yet.
    bool TlsPending(HostTlsTy& tls);
    int HostSocketRead(int fd, const LinkBuffTy& buff, int& len);

    int GetFd() const { return socketFd.load(); }
    // The caller now owns the descriptor; the object holds -1.
    int ReleaseFd() { return socketFd.exchange(-1); }
    // The caller now owns context and session; the object holds none.
    HostTlsTy ReleaseTls();

    void SetHandshakeTimeout(std::chrono::milliseconds timeout) { handshakeTimeout = timeout; }

private:
    // What a failed read step saw, for its log line.
    struct ReadFailure {
        int err = 0;
        int sslErr = 0;
    };
    // One read call: 0 with len set, -2 (would block), -1 (no session), -6 or -8; no log line.
    int TlsReadStep(HostTlsTy& state, const LinkBuffTy& buff, int& len, ReadFailure& failure);
    int SocketReadStep(int fd, const LinkBuffTy& buff, int& len, ReadFailure& failure);
    // The result of a read that ended with code, and its log line.
    int TlsReadEnd(int fd, HostTlsTy& state, int code, const ReadFailure& failure, int budgetLeft);
    int SocketReadEnd(int fd, int code, const ReadFailure& failure, int budgetLeft);
    // Builds a new client context into tls.tlsCtx; on failure none is left.
    int BuildClientCtx(const LinkTlsFiles& files, bool restore);

    std::string ip;
    int port = 0;
    // Atomic so that a send loop on another thread sees a closed data channel.
    std::atomic<int> socketFd{-1};
    int deviceId = 0;
    int channelId = 0;
    HostTlsTy tls;
    std::mutex tlsMutex;
    // Held by a writer from a range's first byte to its last.
    std::mutex sendMutex;
    std::atomic<bool> readErrLogged{false};
    Zok::Clock& clock;
    std::chrono::milliseconds handshakeTimeout = kDefaultHandshakeTimeout;
};

}  // namespace Zok::Offload::Socket::Host::Api::V1
