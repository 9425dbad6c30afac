/*
 * Client side of one host link connection, over plain TCP or TLS as the process-wide
 * g_hostTlsSwitch selects. ConnectClientStart connects to ip and port, makes the socket
 * non-blocking with TCP_NODELAY, and with TLS on builds or reuses a client context and handshakes,
 * first with the current certificate set and then with the restore set. Every frame is written
 * under sendMutex, so frames never interleave. ConnectSend keeps retrying a full socket, while
 * ConnectSendNow returns at the first full one. Reads poll, then read with bounded retries, and
 * ConnectRecvReady drains whatever is ready. tlsMutex guards each use of the session, and the
 * descriptor is atomic so another thread can take it away.
 */
#include "host_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "link_comm_io.h"
#include "link_comm_tls.h"
#include "link_sigpipe_guard.h"
#include "link_tls_ctx_cache.h"
#include "zok_cert_config.h"
#include "zok_common_utils.h"
#include "zok_log.h"

// 1 makes every connection of the process use TLS and any other value plain TCP; it is loaded at
// each use rather than kept per connection.
std::atomic<uint8_t> g_hostTlsSwitch{1};

namespace Zok::Offload::Socket::Host::Api::V1 {

using Zok::Common::StringErrno;

namespace {

bool TlsOn()
{
    return g_hostTlsSwitch.load(std::memory_order_relaxed) == 1;
}

// Read buffer of a data channel's session.
constexpr size_t kDataReadBufferLen = 128 * 1024;

}  // namespace

// Every line of this unit ends with the object's ids.
#define HOST_IDS ". deviceId=" << deviceId << " channelId=" << channelId << " "

HostTlsTy::~HostTlsTy()
{
    Free();
}

// Takes both pointers and leaves the source empty, so only one object ever frees them.
HostTlsTy::HostTlsTy(HostTlsTy&& other) noexcept
    : tlsCtx(std::exchange(other.tlsCtx, nullptr)), tlsSsl(std::exchange(other.tlsSsl, nullptr))
{
}

// Frees this object's own session and context before taking the other's; a self-move changes
// nothing.
HostTlsTy& HostTlsTy::operator=(HostTlsTy&& other) noexcept
{
    if (this != &other) {
        Free();
        tlsCtx = std::exchange(other.tlsCtx, nullptr);
        tlsSsl = std::exchange(other.tlsSsl, nullptr);
    }
    return *this;
}

// Each pointer is nulled after it is freed, so a later Free or destructor frees nothing twice.
void HostTlsTy::Free()
{
    if (tlsSsl != nullptr) {
        SSL_free(tlsSsl);
        tlsSsl = nullptr;
    }
    if (tlsCtx != nullptr) {
        SSL_CTX_free(tlsCtx);
        tlsCtx = nullptr;
    }
}

HostSocketTy::HostSocketTy(std::string ip, int port, int deviceId, int channelId, Zok::Clock& clock)
    : ip(std::move(ip)), port(port), deviceId(deviceId), channelId(channelId), clock(clock)
{
}

// Wraps a descriptor connected elsewhere; ip and port stay unset, and ConnectClientStart returns
// at once while the descriptor is not -1.
HostSocketTy::HostSocketTy(int socketFd, int deviceId, int channelId, Zok::Clock& clock)
    : socketFd(socketFd), deviceId(deviceId), channelId(channelId), clock(clock)
{
}

HostSocketTy::~HostSocketTy()
{
    // The session is ended before the descriptor it was bound to is closed.
    TlsConnectEnd();
    ConnectEnd();
}

HostTlsTy HostSocketTy::ReleaseTls()
{
    // Hands the session and context to the caller under tlsMutex; the move constructor nulls tls,
    // so this object frees neither of them afterwards.
    std::lock_guard<std::mutex> lock(tlsMutex);
    return std::move(tls);
}

int HostSocketTy::ConnectClientStart()
{
    // A connection that is already open is kept as it is and reported as success.
    if (socketFd.load() != -1) {
        ZOK_LOG_WARN << "[LINK]Daemon connect start, sockfd=" << socketFd.load() << HOST_IDS;
        return HOST_SOCKET_OK;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // ip must be a dotted IPv4 address; inet_addr gives INADDR_NONE for anything else, and the
    // connect then fails.
    addr.sin_addr.s_addr = inet_addr(ip.c_str());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]create socket fail, err=" << StringErrno(err) << HOST_IDS;
        return HOST_SOCKET_SETUP_FAIL;
    }
    // connect runs while the socket is still blocking, so it returns only once the connection is
    // made or has failed; non-blocking mode is set afterwards.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]connect failed. ip=" << ip << " port=" << port << " newSocketfd=" << fd
                      << ", err=" << StringErrno(err) << HOST_IDS;
        close(fd);
        return HOST_SOCKET_CONNECT_FAIL;
    }
    ZOK_LOG_DEBUG << "[LINK]connect OK. ip=" << ip << " port=" << port << " newSocketfd=" << fd << HOST_IDS;
    if (SetClientSocketFd(fd) != HOST_SOCKET_OK) {
        close(fd);
        return HOST_SOCKET_SETUP_FAIL;
    }
    if (TlsOn()) {
        ZOK_LOG_DEBUG << "[LINK]TLS first connect start. ip=" << ip << " port=" << port << " newSocketfd=" << fd
                      << HOST_IDS;
        // The restore set is tried only when the current set fails, because && stops at the first
        // success.
        if (TlsConnect(fd, false) != HOST_SOCKET_OK && TlsConnect(fd, true) != HOST_SOCKET_OK) {
            ZOK_LOG_ERROR << "[LINK]TLS first connect failed. ip=" << ip << " port=" << port << " newSocketfd=" << fd
                          << HOST_IDS;
            close(fd);
            return HOST_SOCKET_CONNECT_FAIL;
        }
        ZOK_LOG_INFO << "[LINK]TLS first connect OK. ip=" << ip << " port=" << port << " newSocketfd=" << fd
                     << " tlsCtx=" << tls.tlsCtx << " tlsSSl=" << tls.tlsSsl << HOST_IDS;
    }
    // Stored only after setup and any handshake have succeeded, so threads that load socketFd
    // never see a descriptor that is half set up.
    socketFd.store(fd);
    return HOST_SOCKET_OK;
}

// Non-blocking mode lets sends and reads report a full or empty socket instead of waiting;
// TCP_NODELAY sends small frames without delay. The first failing step stops the rest and is
// logged with its errno.
int HostSocketTy::SetClientSocketFd(int fd)
{
    const char* failed = nullptr;
    int one = 1;
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        failed = "[LINK]fcntl F_GETFL failed. ip=";
    } else if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        failed = "[LINK]fcntl F_SETFL O_NONBLOCK failed. ip=";
    } else if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        failed = "[LINK]fcntl setsockopt TCP_NODELAY failed. ip=";
    }
    if (failed != nullptr) {
        int err = errno;
        ZOK_LOG_WARN << failed << ip << " port=" << port << " newSocketfd=" << fd << " err=" << StringErrno(err)
                     << HOST_IDS;
        return HOST_SOCKET_SETUP_FAIL;
    }
    return HOST_SOCKET_OK;
}

int HostSocketTy::TlsHostCreateCtx(bool restore)
{
    // restore selects which certificate, key and CA paths are read.
    Zok::ZokCertConfig& certs = Zok::ZokCertConfig::GetInstance();
    LinkTlsFiles files{certs.GetCertPath(restore), certs.GetCertKeyPath(restore), certs.GetCaCertPath(restore)};
    if (!LinkTlsLibraryInit()) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]SSL_library_init failed. err=" << StringErrno(err) << HOST_IDS;
        return HOST_SOCKET_SETUP_FAIL;
    }
    // The context the last connection used, unless one of its files changed.
    tls.tlsCtx = LinkTlsCtxCache::Client().Get(files, restore, [&] {
        // The builder leaves the new context in tls.tlsCtx and returns it, or returns null when
        // building failed; the cache's result then replaces tls.tlsCtx.
        return BuildClientCtx(files, restore) == HOST_SOCKET_OK ? tls.tlsCtx : nullptr;
    });
    return tls.tlsCtx != nullptr ? HOST_SOCKET_OK : HOST_SOCKET_SETUP_FAIL;
}

int HostSocketTy::BuildClientCtx(const LinkTlsFiles& files, bool restore)
{
    // LinkTlsNewCtx names its failing step here, so the log can tell a failed SSL_CTX_new from a
    // rejected cipher list.
    std::string failedStep;
    tls.tlsCtx = LinkTlsNewCtx(false, failedStep);
    if (tls.tlsCtx == nullptr) {
        int err = errno;
        if (failedStep == "SSL_CTX_new") {
            ZOK_LOG_ERROR << "[LINK]SSL_CTX_new TLS v1.2 failed. err=" << StringErrno(err) << HOST_IDS;
        } else {
            ZOK_LOG_ERROR << "[LINK]SSL_CTX_set_cipher_list failed." << HOST_IDS;
        }
        return HOST_SOCKET_SETUP_FAIL;
    }
    // From here on, a failure frees the new context through TlsConnectEnd, so the builder returns
    // null to the cache.
    if (!LinkTlsLoadCa(tls.tlsCtx, files.caPath)) {
        ZOK_LOG_ERROR << "[LINK]SSL load verify failed. tlsCtx=" << tls.tlsCtx << " caPath=" << files.caPath << HOST_IDS;
        TlsConnectEnd();
        return HOST_SOCKET_SETUP_FAIL;
    }
    ZOK_LOG_DEBUG << "[LINK]SSL load verify OK. tlsCtx=" << tls.tlsCtx << HOST_IDS;
    int ret = TlsHostCtxCertDeal(files.certPath, files.keyPath, restore);
    if (ret != HOST_SOCKET_OK) {
        TlsConnectEnd();
    }
    return ret;
}

int HostSocketTy::TlsHostCtxCertDeal(const std::string& certPath, const std::string& keyPath, bool restore)
{
    // An empty path fails before OpenSSL is called. SSL_CTX_use_certificate_file returns 1 on
    // success, so any value below 1 is a failure.
    if (certPath.empty()) {
        ZOK_LOG_ERROR << "[LINK] pem File is not existed." << HOST_IDS;
        return HOST_SOCKET_SETUP_FAIL;
    }
    int ret = SSL_CTX_use_certificate_file(tls.tlsCtx, certPath.c_str(), SSL_FILETYPE_PEM);
    if (ret < 1) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]SSL use certificate file failed. tlsCtx=" << tls.tlsCtx << " ret=" << ret
                      << " ssl_err=" << ERR_peek_last_error() << " error=" << StringErrno(err) << HOST_IDS;
        return HOST_SOCKET_SETUP_FAIL;
    }
    ZOK_LOG_DEBUG << "[LINK]SSL use certificate file OK. tlsCtx=" << tls.tlsCtx << HOST_IDS;
    if (keyPath.empty()) {
        ZOK_LOG_ERROR << "[LINK]key File is not existed." << HOST_IDS;
        return HOST_SOCKET_SETUP_FAIL;
    }
    int checkResult = 0;
    // Only OK succeeds; checkResult carries the private-key check's return for the log, and any
    // unlisted outcome falls to the last case.
    switch (LinkTlsLoadKey(tls.tlsCtx, keyPath, restore, checkResult)) {
        case LinkKeyLoad::OK:
            ZOK_LOG_INFO << "[LINK]SSL check private key OK. tlsCtx=" << tls.tlsCtx << HOST_IDS;
            return HOST_SOCKET_OK;
        case LinkKeyLoad::NO_PASSWD:
            ZOK_LOG_ERROR << "[LINK]passWd is nullptr." << HOST_IDS;
            return HOST_SOCKET_SETUP_FAIL;
        case LinkKeyLoad::LOAD_FAILED:
            ZOK_LOG_ERROR << "[LINK]SSL Load server private key file failed. tlsCtx=" << tls.tlsCtx
                          << " ssl_err=" << ERR_peek_last_error() << HOST_IDS;
            return HOST_SOCKET_SETUP_FAIL;
        case LinkKeyLoad::CHECK_FAILED:
        default:
            ZOK_LOG_ERROR << "[LINK]SSL check private key failed. tlsCtx=" << tls.tlsCtx << " ret=" << checkResult
                          << HOST_IDS;
            return HOST_SOCKET_SETUP_FAIL;
    }
}

int HostSocketTy::TlsConnect(int fd, bool restore)
{
    // The certificate configuration is initialised for host checking on every attempt, before any
    // path is read.
    Zok::ZokCertConfig::GetInstance().Init(Zok::CERT_CHECK_HOST);
    if (TlsHostCreateCtx(restore) < 0) {
        ZOK_LOG_ERROR << "[LINK]tls create ctx failed. sockFd=" << fd << HOST_IDS;
        return HOST_SOCKET_SETUP_FAIL;
    }
    tls.tlsSsl = SSL_new(tls.tlsCtx);
    if (tls.tlsSsl == nullptr) {
        ZOK_LOG_ERROR << "[LINK]SSL new failed, tlsSsl is nullptr. sockFd=" << fd << " tlsCtx=" << tls.tlsCtx
                      << " tlsSsl=" << tls.tlsSsl << HOST_IDS;
        TlsConnectEnd();
        return HOST_SOCKET_SETUP_FAIL;
    }
    // The session reads and writes this descriptor directly.
    SSL_set_fd(tls.tlsSsl, fd);
    if (channelId != 0) {
        // A data channel's reader drains what the connection holds: records
        // are read ahead, many in one call, into a buffer that holds a bulk answer.
        SSL_set_default_read_buffer_len(tls.tlsSsl, kDataReadBufferLen);
        SSL_set_read_ahead(tls.tlsSsl, 1);
    }
    // The handshake is bounded by handshakeTimeout on the object's clock; a result of 0 or below
    // is a failure, and the session and context are freed.
    LinkHandshakeResult hs = LinkTlsHandshake(tls.tlsSsl, fd, false, clock, handshakeTimeout);
    if (hs.ret <= 0) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]SSL Connect failed. sockFd=" << fd << " tlsCtx=" << tls.tlsCtx << " tlsSsl=" << tls.tlsSsl
                      << " ssl_error=" << hs.sslErr << " err=" << StringErrno(err) << " tls=" << LinkTlsErrorText() << (hs.timedOut ? " timedOut" : "")
                      << " retryTimes=" << hs.retriesLeft << HOST_IDS;
        TlsConnectEnd();
        return HOST_SOCKET_SETUP_FAIL;
    }
    ZOK_LOG_DEBUG << "[LINK]SSL Connect OK. sockFd=" << fd << HOST_IDS;
    // A completed handshake does not prove that the peer's certificate passed verification, so the
    // verify result is checked on its own and any value other than X509_V_OK fails.
    if (SSL_get_verify_result(tls.tlsSsl) != X509_V_OK) {
        ZOK_LOG_ERROR << "[LINK]SSL Certificate verification X509 failed. sockFd=" << fd << HOST_IDS;
        TlsConnectEnd();
        return HOST_SOCKET_SETUP_FAIL;
    }
    ZOK_LOG_INFO << "[LINK]SSL Certificate verification X509 OK. sockFd=" << fd << HOST_IDS;
    return HOST_SOCKET_OK;
}

void HostSocketTy::TlsConnectEnd(HostTlsTy& state)
{
    // With TLS switched off this does nothing.
    if (!TlsOn()) {
        return;
    }
    // Freed under tlsMutex, so no send or read is using the session at that moment; each pointer
    // is nulled, so a repeated call frees nothing.
    std::lock_guard<std::mutex> lock(tlsMutex);
    if (state.tlsSsl != nullptr) {
        ZOK_LOG_DEBUG << "[LINK]Tls connect end. tlsSsl=" << state.tlsSsl << HOST_IDS;
        SSL_free(state.tlsSsl);
        state.tlsSsl = nullptr;
    }
    if (state.tlsCtx != nullptr) {
        ZOK_LOG_DEBUG << "[LINK]Tls connect end. tlsCtx=" << state.tlsCtx << HOST_IDS;
        SSL_CTX_free(state.tlsCtx);
        state.tlsCtx = nullptr;
    }
}

void HostSocketTy::TlsConnectEnd()
{
    TlsConnectEnd(tls);
}

// Closes the caller's variable and sets it to -1, so a second call closes nothing.
void HostSocketTy::ConnectEnd(int& fd)
{
    if (fd != -1) {
        ZOK_LOG_DEBUG << "[LINK]connect end. socketFd=" << fd << HOST_IDS;
        close(fd);
        fd = -1;
    }
}

void HostSocketTy::ConnectEnd()
{
    // exchange takes the descriptor and leaves -1 in one step, so two racing callers close it only
    // once, and later loads of socketFd see -1.
    int fd = socketFd.exchange(-1);
    ConnectEnd(fd);
}

int HostSocketTy::ConnectSend(int fd, HostTlsTy& state, const LinkBuffTy& buff)
{
    // One writer per connection from the range's first byte to its last.
    std::lock_guard<std::mutex> frameLock(sendMutex);
    if (fd == -1) {
        ZOK_LOG_ERROR << "[LINK]Connect send socketFd=-1. req=" << static_cast<void*>(buff.data) << " len=" << buff.len
                      << HOST_IDS;
        return HOST_SOCKET_GONE;
    }
    // Writing nothing succeeds without touching the socket.
    if (buff.len <= 0) {
        return HOST_SOCKET_OK;
    }
    bool tlsOn = TlsOn();
    LinkSendLoop loop;
    loop.fd = fd;
    loop.total = buff.len;
    // HOST_SOCKET_FULL is named as the step result for a full socket, and the pause between tries
    // follows the transport.
    loop.wouldBlock = HOST_SOCKET_FULL;
    loop.clock = &clock;
    loop.pause = tlsOn ? kLinkTlsRetryPause : kLinkPlainRetryPause;
    // Each step writes from byte buff.len - remain, so it resumes right after what is already
    // sent.
    loop.step = [&](int remain) {
        return tlsOn ? HostTlsSend(fd, state, buff, remain) : HostSocketSend(fd, buff, remain);
    };
    // Channel 0 connections are not closed from aside.
    if (channelId != 0) {
        // closed reports that ConnectEnd has taken the descriptor away from this object.
        loop.closed = [this] { return socketFd.load() == -1; };
    }
    LinkSendOutcome out = LinkSendAll(loop);
    // CLOSED becomes GONE and a poll failure becomes POLL_FAIL; any other end returns the failing
    // step's own code.
    switch (out.end) {
        case LinkSendEnd::DONE:
            return HOST_SOCKET_OK;
        case LinkSendEnd::CLOSED:
            ZOK_LOG_ERROR << "[LINK]Send failed, connect is not active." << HOST_IDS;
            return HOST_SOCKET_GONE;
        case LinkSendEnd::POLL_FAILED:
            ZOK_LOG_ERROR << "[LINK]Connect send poll failed. socketFd:" << fd << " err=" << StringErrno(out.pollErrno)
                          << HOST_IDS;
            return HOST_SOCKET_POLL_FAIL;
        default:
            ZOK_LOG_ERROR << "[LINK]host send failed socketFd=" << fd << " ret=" << out.stepCode
                          << " retrys = " << out.budgetLeft << HOST_IDS;
            return out.stepCode;
    }
}

int HostSocketTy::ConnectSend(const LinkBuffTy& buff)
{
    // Uses the current descriptor and session; once closed, the descriptor is -1 and the result is
    // HOST_SOCKET_GONE.
    return ConnectSend(socketFd.load(), tls, buff);
}

// remain is both input and output. The caller passes the bytes still unsent, and on
// HOST_SOCKET_FULL gets back what is left so it can call again with the same buff. For example,
// buff.len 100 with 60 bytes written before the socket fills returns FULL with remain 40, and the
// next call starts at byte 60.
int HostSocketTy::ConnectSendNow(const LinkBuffTy& buff, int& remain)
{
    std::lock_guard<std::mutex> frameLock(sendMutex);
    int fd = socketFd.load();
    if (fd == -1) {
        ZOK_LOG_ERROR << "[LINK]Send failed, connect is not active." << HOST_IDS;
        return HOST_SOCKET_GONE;
    }
    bool tlsOn = TlsOn();
    while (remain > 0) {
        int written = tlsOn ? HostTlsSend(fd, tls, buff, remain) : HostSocketSend(fd, buff, remain);
        if (written == HOST_SOCKET_FULL) {
            return HOST_SOCKET_FULL;
        }
        if (written < 0) {
            ZOK_LOG_ERROR << "[LINK]host send failed socketFd=" << fd << " ret=" << written
                          << " retrys = " << kLinkRetryBudget << HOST_IDS;
            return written;
        }
        remain -= written;
    }
    return HOST_SOCKET_OK;
}

int HostSocketTy::HostTlsSend(int fd, HostTlsTy& state, const LinkBuffTy& buff, int remain)
{
    // The session is used only under tlsMutex, which TlsConnectEnd also takes before freeing it.
    std::lock_guard<std::mutex> lock(tlsMutex);
    if (state.tlsSsl == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Connect send tls failed, tlsSsl is nullptr. socketFd=" << fd << HOST_IDS;
        return HOST_SOCKET_GONE;
    }
    // Clears the thread's OpenSSL error queue, so SSL_get_error below judges this write alone.
    ERR_clear_error();
    int ret = WithoutSigpipe([&] { return SSL_write(state.tlsSsl, buff.data + (buff.len - remain), remain); });
    if (ret > 0) {
        return ret;
    }
    int err = errno;
    int sslErr = SSL_get_error(state.tlsSsl, ret);
    // A negative return with WANT_READ, WANT_WRITE or EAGAIN means the write must wait, and it is
    // reported as full; 0 counts as the peer gone, and anything else as a write failure.
    if (ret < 0 && (sslErr == SSL_ERROR_WANT_READ || sslErr == SSL_ERROR_WANT_WRITE || err == EAGAIN)) {
        return HOST_SOCKET_FULL;
    }
    const char* what = ret == 0 ? "[LINK]SSL_write connect disconnect. tlsSsl=" : "[LINK]Connect send SSL_write failed. tlsSsl=";
    ZOK_LOG_ERROR << what << state.tlsSsl << " req=" << static_cast<void*>(buff.data) << " len=" << buff.len
                  << "remainLen=" << remain << " ssl_err=" << sslErr << " err=" << StringErrno(err) << HOST_IDS;
    return ret == 0 ? HOST_SOCKET_GONE : HOST_SOCKET_WRITE_FAIL;
}

int HostSocketTy::HostSocketSend(int fd, const LinkBuffTy& buff, int remain)
{
    // MSG_NOSIGNAL: a device that went away is an error code, not a signal
    // that ends the application. MSG_DONTWAIT: a full socket is reported,
    // also on a descriptor handed over in blocking mode.
    ssize_t ret = send(fd, buff.data + (buff.len - remain), static_cast<size_t>(remain), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (ret > 0) {
        return static_cast<int>(ret);
    }
    int err = errno;
    // EAGAIN is reported as full; 0 counts as the peer gone, and any other error as a write
    // failure.
    if (ret < 0 && err == EAGAIN) {
        return HOST_SOCKET_FULL;
    }
    const char* what = ret == 0 ? "[LINK]write connect disconnect. socketFd=" : "[LINK]Connect send write failed. socketFd=";
    ZOK_LOG_ERROR << what << fd << " req=" << static_cast<void*>(buff.data) << " len=" << buff.len
                  << "remainLen=" << remain << " err=" << StringErrno(err) << HOST_IDS;
    return ret == 0 ? HOST_SOCKET_GONE : HOST_SOCKET_WRITE_FAIL;
}

int HostSocketTy::ConnectRecv(int fd, HostTlsTy& state, const LinkBuffTy& buff, int& len)
{
    // Bytes already decrypted by an earlier, smaller read do not wake poll.
    if (TlsOn() && TlsPending(state)) {
        return HostTlsRead(fd, state, buff, len);
    }
    pollfd pfd{fd, POLLIN, 0};
    // Waits at most kRecvPollMs; a timeout gives HOST_SOCKET_NO_DATA and leaves len untouched.
    int ready = poll(&pfd, 1, kRecvPollMs);
    if (ready == -1) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]ConnectRecv poll failed. socketFd=" << fd << " err=" << StringErrno(err) << HOST_IDS;
        return HOST_SOCKET_POLL_FAIL;
    }
    if (ready == 0) {
        return HOST_SOCKET_NO_DATA;
    }
    // A hang-up or error is read too: the read reports it.
    if ((pfd.revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
        // Any other event is returned as OK with len left as the caller set it.
        return HOST_SOCKET_OK;
    }
    return TlsOn() ? HostTlsRead(fd, state, buff, len) : HostSocketRead(fd, buff, len);
}

int HostSocketTy::ConnectRecv(const LinkBuffTy& buff, int& len)
{
    // Reads the current descriptor and this object's own session.
    return ConnectRecv(socketFd.load(), tls, buff, len);
}

bool HostSocketTy::TlsPending(HostTlsTy& state)
{
    std::lock_guard<std::mutex> lock(tlsMutex);
    // The pending check takes tlsMutex like every other use of the session.
    return LinkTlsPending(state.tlsSsl);
}

// One SSL_read into the whole buffer. It returns OK with len set, GONE on 0, FULL when the session
// must wait, READ_FAIL otherwise, and SETUP_FAIL when no session exists. errno and the SSL error
// are stored in failure for the caller's log.
int HostSocketTy::TlsReadStep(HostTlsTy& state, const LinkBuffTy& buff, int& len, ReadFailure& failure)
{
    std::lock_guard<std::mutex> lock(tlsMutex);
    if (state.tlsSsl == nullptr) {
        return HOST_SOCKET_SETUP_FAIL;
    }
    ERR_clear_error();
    int n = WithoutSigpipe([&] { return SSL_read(state.tlsSsl, buff.data, buff.len); });
    // errno is saved right after the read, before later calls can change it.
    failure.err = errno;
    if (n > 0) {
        len = n;
        return HOST_SOCKET_OK;
    }
    failure.sslErr = SSL_get_error(state.tlsSsl, n);
    if (n == 0) {
        return HOST_SOCKET_GONE;
    }
    bool wouldBlock = failure.sslErr == SSL_ERROR_WANT_READ || failure.sslErr == SSL_ERROR_WANT_WRITE ||
                      failure.err == EAGAIN;
    return wouldBlock ? HOST_SOCKET_FULL : HOST_SOCKET_READ_FAIL;
}

// Turns a step code into the caller's code and writes its log line; a missing session is reported
// as GONE so the caller closes the connection.
int HostSocketTy::TlsReadEnd(int fd, HostTlsTy& state, int code, const ReadFailure& failure, int budgetLeft)
{
    switch (code) {
        case HOST_SOCKET_OK:
            // A successful read re-arms the one-line failure log for the next run of failures.
            readErrLogged.store(false);
            return HOST_SOCKET_OK;
        case HOST_SOCKET_SETUP_FAIL:
            ZOK_LOG_ERROR << "[LINK]ConnectRecv abnormal tlsSsl is nullptr. socketFd=" << fd << HOST_IDS;
            return HOST_SOCKET_GONE;
        case HOST_SOCKET_GONE:
            ZOK_LOG_WARN << "[LINK]ConnectRecv SSL_read connect disconnect. socketFd=" << fd << " tlsSsl=" << state.tlsSsl
                         << " error=" << failure.sslErr << " errno=" << failure.err << HOST_IDS;
            return HOST_SOCKET_GONE;
        default:
            // One line per run of failures.
            if (!readErrLogged.exchange(true)) {
                ZOK_LOG_ERROR << "[LINK]ConnectRecv SSL_read failed. socketFd=" << fd << "tlsSsl=" << state.tlsSsl
                              << " ssl_error=" << failure.sslErr << " err=" << StringErrno(failure.err)
                              << "retrys = " << budgetLeft << HOST_IDS;
            }
            return HOST_SOCKET_READ_FAIL;
    }
}

int HostSocketTy::HostTlsRead(int fd, HostTlsTy& state, const LinkBuffTy& buff, int& len)
{
    ReadFailure failure;
    auto step = [&]() { return TlsReadStep(state, buff, len, failure); };
    // A peer that stops inside a record may hold this thread no longer than a handshake.
    LinkReadOutcome out = LinkReadRetry(step, HOST_SOCKET_FULL, clock, kLinkTlsRetryPause, handshakeTimeout);
    if (out.timedOut) {
        ZOK_LOG_ERROR << "[LINK]ConnectRecv SSL_read stopped inside a record. socketFd=" << fd
                      << " tlsSsl=" << state.tlsSsl << " timeoutMs=" << handshakeTimeout.count() << HOST_IDS;
        // The stream cannot go on from inside a record: the caller closes the connection.
        return HOST_SOCKET_GONE;
    }
    // budgetLeft only enters the log.
    return TlsReadEnd(fd, state, out.code, failure, out.budgetLeft);
}

// One plain read of at most buff.len bytes: 0 is end of stream and EAGAIN is FULL.
int HostSocketTy::SocketReadStep(int fd, const LinkBuffTy& buff, int& len, ReadFailure& failure)
{
    ssize_t n = read(fd, buff.data, static_cast<size_t>(buff.len));
    failure.err = errno;
    if (n > 0) {
        len = static_cast<int>(n);
        return HOST_SOCKET_OK;
    }
    if (n == 0) {
        return HOST_SOCKET_GONE;
    }
    return failure.err == EAGAIN ? HOST_SOCKET_FULL : HOST_SOCKET_READ_FAIL;
}

// Only OK and GONE pass through unchanged; every other code becomes READ_FAIL with an error line.
int HostSocketTy::SocketReadEnd(int fd, int code, const ReadFailure& failure, int budgetLeft)
{
    if (code == HOST_SOCKET_OK) {
        return HOST_SOCKET_OK;
    }
    if (code == HOST_SOCKET_GONE) {
        ZOK_LOG_WARN << "[LINK]ConnectRecv read connect disconnect. socketFd=" << fd
                     << " err=" << StringErrno(failure.err) << HOST_IDS;
        return HOST_SOCKET_GONE;
    }
    ZOK_LOG_ERROR << "[LINK]ConnectRecv read failed. socketFd=" << fd << " err=" << StringErrno(failure.err)
                  << "retrys = " << budgetLeft << HOST_IDS;
    return HOST_SOCKET_READ_FAIL;
}

int HostSocketTy::HostSocketRead(int fd, const LinkBuffTy& buff, int& len)
{
    ReadFailure failure;
    auto step = [&]() { return SocketReadStep(fd, buff, len, failure); };
    // The plain read uses the same retry as TLS with the plain pause and no handshakeTimeout
    // argument.
    LinkReadOutcome out = LinkReadRetry(step, HOST_SOCKET_FULL, clock, kLinkPlainRetryPause);
    return SocketReadEnd(fd, out.code, failure, out.budgetLeft);
}

// Reads without polling until buff is full or nothing more is ready, and len counts the bytes read
// across all steps. For example, with buff.len 1000, steps of 600 and then FULL give OK with len
// 600. A FULL on the first step gives OK with len 0. Any other end returns its code, while len
// still counts the bytes read before it.
int HostSocketTy::ConnectRecvReady(const LinkBuffTy& buff, int& len)
{
    int fd = socketFd.load();
    bool tlsOn = TlsOn();
    len = 0;
    while (len < buff.len) {
        // room is the unused tail of buff, so each step appends after the bytes already read.
        LinkBuffTy room{buff.data + len, buff.len - len};
        int got = 0;
        ReadFailure failure;
        int code = tlsOn ? TlsReadStep(tls, room, got, failure) : SocketReadStep(fd, room, got, failure);
        if (code == HOST_SOCKET_FULL) {
            // Everything the connection held is read; part of a record may
            // wait in the session until its rest arrives.
            return HOST_SOCKET_OK;
        }
        // No retries happen here; kLinkRetryBudget only fills the log line's budget field.
        code = tlsOn ? TlsReadEnd(fd, tls, code, failure, kLinkRetryBudget)
                     : SocketReadEnd(fd, code, failure, kLinkRetryBudget);
        if (code != HOST_SOCKET_OK) {
            return code;
        }
        len += got;
    }
    return HOST_SOCKET_OK;
}

#undef HOST_IDS

}  // namespace Zok::Offload::Socket::Host::Api::V1
