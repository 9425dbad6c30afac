/*
 * Serves the device end of a link over TCP, with or without TLS. It listens on an address, accepts
 * and screens connections, runs the server TLS handshake either whole or one step at a time, and
 * sends and reads frames. A TargetSocketTy record holds the listening descriptor, the connection's
 * descriptor as an atomic, the TLS context and session under tlsMutex, and sendMutex, which gives
 * one writer a whole frame. ConnectServerListen must run before either accept; ConnectServerAccept
 * finishes the handshake itself, while ConnectServerAcceptBegin only prepares the session for
 * TlsAcceptStep to drive. The record's destructor frees TLS, then closes the connection, then the
 * listener.
 */
#include "link_target_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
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
#include "zok_util.h"

// Checked afresh by every function below through TlsOn, so each call takes the plain or the TLS
// path by the value it reads at that moment; on by default.
std::atomic<bool> g_targetTlsFlag{true};

namespace Zok::Offload::Socket::Device::Api::V1 {

using Zok::Common::StringErrno;

namespace {

// Pending connections the listening socket queues: the system's maximum, so
// a burst of hosts is queued rather than left to retry their SYN.
constexpr int kListenBacklog = SOMAXCONN;

bool TlsOn()
{
    // Relaxed: only the flag itself is read, and no other data is published along with it.
    return g_targetTlsFlag.load(std::memory_order_relaxed);
}

// Builds a new server context into the record's tlsInfo.
int BuildServerCtx(TargetSocketTy& info, const LinkTlsFiles& files, bool restore);

// accept failed because the process or the system has no descriptor or
// memory left: retrying at once only fails again.
bool OutOfDescriptors(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// One line per interval with the failures counted since the last line.
void LogAcceptFailure(TargetSocketTy& info, int err)
{
    // Every failure is counted, but a line is written only for the first failure or once the
    // interval has passed since the last line. For example: a failure at t=0 logs failures=1 and
    // resets; four more inside the interval only count; a fifth after it logs failures=5.
    ++info.acceptFailures;
    Zok::Clock::TimePoint now = info.clock.Now();
    if (info.acceptLogged && now - info.acceptLoggedAt < info.acceptLogInterval) {
        return;
    }
    // accept4 has just returned -1, so the constant stands for its result.
    ZOK_LOG_ERROR << "[LINK]Target accept failed. listenFd=" << info.listenFd << " ret=" << -1
                  << " err=" << StringErrno(err) << " failures=" << info.acceptFailures
                  << ". channelId=" << info.channelId;
    info.acceptLogged = true;
    info.acceptLoggedAt = now;
    // Reset after each line, so the next line reports only the failures since this one.
    info.acceptFailures = 0;
}

}  // namespace

TargetTlsTy::~TargetTlsTy()
{
    Free();
}

// The source is left holding null pointers, so its destructor or Free releases nothing this object
// now owns.
TargetTlsTy::TargetTlsTy(TargetTlsTy&& other) noexcept
    : serverCtx(std::exchange(other.serverCtx, nullptr)), serverSsl(std::exchange(other.serverSsl, nullptr))
{
}

TargetTlsTy& TargetTlsTy::operator=(TargetTlsTy&& other) noexcept
{
    // Without the self check, Free would release the pointers and then take back the nulls it just
    // wrote.
    if (this != &other) {
        Free();
        serverCtx = std::exchange(other.serverCtx, nullptr);
        serverSsl = std::exchange(other.serverSsl, nullptr);
    }
    return *this;
}

// Each pointer is freed at most once and set to null, so a second Free, or the destructor after
// one, does nothing.
void TargetTlsTy::Free()
{
    if (serverSsl != nullptr) {
        SSL_free(serverSsl);
        serverSsl = nullptr;
    }
    if (serverCtx != nullptr) {
        SSL_CTX_free(serverCtx);
        serverCtx = nullptr;
    }
}

// A record that will listen on ip:port; it has no connection until an accept stores one.
TargetSocketTy::TargetSocketTy(const std::string& ip, unsigned port, unsigned channelId, Zok::Clock& clock)
    : ip(ip), port(port), channelId(channelId), clock(clock)
{
}

// A record around a descriptor that is already connected, with no address to listen on.
TargetSocketTy::TargetSocketTy(int socketFd, unsigned channelId, Zok::Clock& clock)
    : socketFd(socketFd), channelId(channelId), clock(clock)
{
}

TargetSocketTy::~TargetSocketTy()
{
    // TLS goes first, under its lock, so the session is freed before its descriptor is closed;
    // then the connection, then the listener.
    TlsAcceptEnd(*this);
    ConnectEnd(*this);
    ListenEnd(*this);
}

TargetTlsTy TargetSocketTy::TakeTlsInfo()
{
    // The record keeps null pointers afterwards, so the caller owns the context and session, and
    // the record's own ends free nothing of them.
    std::lock_guard<std::mutex> lock(tlsMutex);
    return std::move(tlsInfo);
}

// The steps run in order and stop at the first failure, whose errno is logged. Close-on-exec keeps
// started processes from inheriting the socket. O_NONBLOCK lets accept report no pending peer
// instead of waiting. SO_REUSEADDR lets a restarted listener bind a port whose old connections
// linger, and TCP_NODELAY sends small frames at once. The descriptor is never closed here; the
// caller does that.
int SetFdFlag(TargetSocketTy& info, int fd)
{
    const char* failed = nullptr;
    int one = 1;
    int fdFlags = fcntl(fd, F_GETFD);
    int flFlags = -1;
    if (fdFlags == -1) {
        failed = "[LINK]fcntl F_GETFD failed. socketFd=";
    } else if (fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) == -1) {
        failed = "[LINK]fcntl F_SETFD failed. socketFd=";
    } else if ((flFlags = fcntl(fd, F_GETFL)) == -1) {
        failed = "[LINK]fcntl F_GETFL failed. socketFd=";
    } else if (fcntl(fd, F_SETFL, flFlags | O_NONBLOCK) == -1) {
        failed = "[LINK]fcntl F_SETFL failed. socketFd=";
    } else if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        failed = "[LINK]setsockopt SOL_SOCKET failed. socketFd=";
    } else if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        failed = "[LINK]setsockopt IPPROTO_TCP failed. socketFd=";
    }
    if (failed != nullptr) {
        int err = errno;
        ZOK_LOG_WARN << failed << fd << " err=" << StringErrno(err) << ". channelId=" << info.channelId;
        return TARGET_SOCKET_FAIL;
    }
    return TARGET_SOCKET_OK;
}

int ConnectServerListen(TargetSocketTy& info)
{
    // An open listener makes repeated calls do nothing.
    if (info.listenFd != -1) {
        return TARGET_SOCKET_OK;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(info.port));
    // inet_addr gives INADDR_NONE for text it cannot parse, so such an address fails at bind.
    addr.sin_addr.s_addr = inet_addr(info.ip.c_str());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]create socket fail, err=" << StringErrno(err) << ". channelId=" << info.channelId;
        return TARGET_SOCKET_NO_SOCKET;
    }
    if (SetFdFlag(info, fd) != TARGET_SOCKET_OK) {
        close(fd);
        return TARGET_SOCKET_FAIL;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        close(fd);
        ZOK_LOG_ERROR << "[LINK]bind socket failed. socketFd=" << fd << " ip=" << info.ip << " port=" << info.port
                      << " err=" << StringErrno(err) << ". channelId=" << info.channelId;
        return TARGET_SOCKET_FAIL;
    }
    int ret = listen(fd, kListenBacklog);
    if (ret != 0) {
        int err = errno;
        close(fd);
        ZOK_LOG_ERROR << "[LINK]target listen failed. socketFd=" << fd << " ret=" << ret << " err=" << StringErrno(err)
                      << ". channelId=" << info.channelId;
        return TARGET_SOCKET_FAIL;
    }
    // listenFd is set only after every step has succeeded. Any failure closes the socket and
    // leaves -1, so a later call starts over.
    info.listenFd = fd;
    ZOK_LOG_INFO << "[LINK]Server listen success. listenFd=" << fd << ". channelId=" << info.channelId;
    return TARGET_SOCKET_OK;
}

int ConnectServerAccept(TargetSocketTy& info)
{
    // No screening function: every peer that connects is admitted.
    return ConnectServerAccept(info, nullptr);
}

namespace {

// The device side's certificate configuration and the TLS library, before
// every server set-up: false when the library does not start.
bool StartTls(TargetSocketTy& info, int fd)
{
    // Runs before every server set-up, so the certificate configuration is initialised for the
    // target side before any context is built.
    Zok::ZokCertConfig::GetInstance().Init(Zok::CERT_CHECK_TARGET);
    if (!LinkTlsLibraryInit()) {
        ZOK_LOG_ERROR << "[LINK]SSL_library_init failed. socketFd=" << fd << ". channelId=" << info.channelId;
        return false;
    }
    return true;
}

// The session of a connection in the record's context; tlsMutex held.
int NewSession(TargetSocketTy& info, int fd)
{
    TargetTlsTy& tls = info.tlsInfo;
    // The session is bound to the descriptor and put in accept state, so the handshake and later
    // reads and writes act as the server.
    tls.serverSsl = SSL_new(tls.serverCtx);
    if (tls.serverSsl == nullptr) {
        ZOK_LOG_ERROR << "[LINK]SSL_new failed. socketFd=" << fd << ". channelId=" << info.channelId;
        return TARGET_SOCKET_FAIL;
    }
    SSL_set_fd(tls.serverSsl, fd);
    SSL_set_accept_state(tls.serverSsl);
    // Writes resume where a would-block left them, from a buffer that may move.
    SSL_set_mode(tls.serverSsl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ZOK_LOG_DEBUG << "[LINK]Target tls serverCtx=" << tls.serverCtx << " serverSsl=" << tls.serverSsl
                  << " bind socketFd=" << fd << ". channelId=" << info.channelId;
    return TARGET_SOCKET_OK;
}

// The whole server handshake on the record's session, waiting for the peer
// at most handshakeTimeout; tlsMutex held.
int RunHandshake(TargetSocketTy& info, int fd)
{
    TargetTlsTy& tls = info.tlsInfo;
    // The second argument of true selects the server side, and handshakeTimeout bounds the wait. A
    // result of 0 or less is a failure, and errno is read straight after the call for the log.
    LinkHandshakeResult hs = LinkTlsHandshake(tls.serverSsl, fd, true, info.clock, info.handshakeTimeout);
    if (hs.ret <= 0) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]Target SSL accept failed, serverCtx=" << tls.serverCtx << " serverSsl=" << tls.serverSsl
                      << " ssl_err=" << hs.sslErr << " err=" << StringErrno(err)
                      << " tls=" << LinkTlsErrorText() << (hs.timedOut ? " timedOut" : "") << ". channelId=" << info.channelId
                      << " retryTimes=" << hs.retriesLeft;
        return TARGET_SOCKET_FAIL;
    }
    ZOK_LOG_INFO << "[LINK]Target SSL accept success, socketFd=" << fd << " serverCtx=" << tls.serverCtx
                 << " serverSsl=" << tls.serverSsl << ". channelId=" << info.channelId << " retry=" << hs.retriesLeft;
    return TARGET_SOCKET_OK;
}

// Accepts and screens one connection and prepares its TLS session: the
// descriptor, or a negative result of the accept functions.
int AcceptScreened(TargetSocketTy& info, const std::function<bool(const std::string&)>& admit, int flags)
{
    // Steps: accept, read the peer's text address, screen it, then with TLS build the context and
    // session. The descriptor is closed at each failing step, and clientIp is written only once
    // all of them have passed.
    sockaddr_in peer{};
    socklen_t peerLen = sizeof(peer);
    // Close-on-exec: a process the daemon starts later (an executor) must not
    // inherit the connection and keep it open after its owner closed it.
    int fd = accept4(info.listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | flags);
    if (fd == -1) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // The listener is non-blocking, so EAGAIN only means no connection is pending; it is
            // neither logged nor counted.
            return TARGET_SOCKET_NO_CONN;
        }
        LogAcceptFailure(info, err);
        // Reported apart from other failures as TARGET_SOCKET_NO_DESCRIPTOR, so the caller can
        // tell them apart.
        return OutOfDescriptors(err) ? TARGET_SOCKET_NO_DESCRIPTOR : TARGET_SOCKET_FAIL;
    }
    std::string peerIp = Zok::Common::StringInetNtop(peer.sin_addr);
    if (peerIp.empty()) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]Get host Ip failed. newConnectFd=" << fd << " err=" << StringErrno(err)
                      << ". channelId=" << info.channelId;
        close(fd);
        return TARGET_SOCKET_FAIL;
    }
    // An empty function admits every peer; a refused peer is closed and reported as
    // TARGET_SOCKET_REFUSED.
    if (admit && !admit(peerIp)) {
        ConnectEnd(info, fd);
        return TARGET_SOCKET_REFUSED;
    }
    if (TlsOn()) {
        ZOK_LOG_DEBUG << "[LINK]Target TLS first accept begin. newConnectFd=" << fd << ". channelId=" << info.channelId;
        if (TlsAcceptBegin(info, fd) != TARGET_SOCKET_OK) {
            ZOK_LOG_ERROR << "[LINK]Target first SSL accept failed. newConnectFd=" << fd
                          << ". channelId=" << info.channelId;
            ConnectEnd(info, fd);
            return TARGET_SOCKET_FAIL;
        }
    }
    info.clientIp = peerIp;
    return fd;
}

void Accepted(TargetSocketTy& info, int fd)
{
    // The descriptor is published last, so other threads that load socketFd see it only once the
    // session is ready.
    info.socketFd.store(fd);
    ZOK_LOG_INFO << "[LINK]Target accept success. newConnectFd=" << fd << " clientIp=" << info.clientIp
                 << ". channelId=" << info.channelId;
}

}  // namespace

// The accepted descriptor stays blocking here, and the whole handshake runs under tlsMutex before
// the connection is stored. If the handshake fails, the session and context are freed, the
// descriptor is closed and socketFd is left as it was.
int ConnectServerAccept(TargetSocketTy& info, const std::function<bool(const std::string&)>& admit)
{
    int fd = AcceptScreened(info, admit, 0);
    if (fd < 0) {
        return fd;
    }
    if (TlsOn()) {
        std::lock_guard<std::mutex> lock(info.tlsMutex);
        if (RunHandshake(info, fd) != TARGET_SOCKET_OK) {
            ZOK_LOG_ERROR << "[LINK]Target first SSL accept failed. newConnectFd=" << fd
                          << ". channelId=" << info.channelId;
            TlsAcceptEndNotLock(info, info.tlsInfo);
            ConnectEnd(info, fd);
            return TARGET_SOCKET_FAIL;
        }
        ZOK_LOG_INFO << "[LINK]Target TLS first accept OK. newConnectFd=" << fd << ". channelId=" << info.channelId;
    }
    Accepted(info, fd);
    return TARGET_SOCKET_OK;
}

// The connection is stored with its session prepared but no handshake run; TlsAcceptStep must
// complete the handshake before any data is read or sent.
int ConnectServerAcceptBegin(TargetSocketTy& info, const std::function<bool(const std::string&)>& admit)
{
    // Non-blocking: no step on the connection may wait for its peer.
    int fd = AcceptScreened(info, admit, SOCK_NONBLOCK);
    if (fd < 0) {
        return fd;
    }
    Accepted(info, fd);
    return TARGET_SOCKET_OK;
}

// A context is first built from the current certificate files. If that fails, whatever it left
// behind is freed and the restore files are tried. For example, an unreadable current key leads to
// a build from the restore paths, and if that fails too, FAIL is returned with tlsInfo empty.
int TlsAcceptBegin(TargetSocketTy& info, int fd)
{
    if (!StartTls(info, fd)) {
        return TARGET_SOCKET_FAIL;
    }
    std::lock_guard<std::mutex> lock(info.tlsMutex);
    if (TlsTargetCreateCtx(info, false) != TARGET_SOCKET_OK) {
        TlsAcceptEndNotLock(info, info.tlsInfo);
        if (TlsTargetCreateCtx(info, true) != TARGET_SOCKET_OK) {
            TlsAcceptEndNotLock(info, info.tlsInfo);
            return TARGET_SOCKET_FAIL;
        }
    }
    if (NewSession(info, fd) != TARGET_SOCKET_OK) {
        TlsAcceptEndNotLock(info, info.tlsInfo);
        return TARGET_SOCKET_FAIL;
    }
    return TARGET_SOCKET_OK;
}

// One SSL_accept attempt that never waits. On would-block, wantWrite tells the caller whether to
// wait for the socket to become writable (true) or readable (false).
int TlsAcceptStep(TargetSocketTy& info, TargetTlsTy& tls, int fd, bool& wantWrite)
{
    std::lock_guard<std::mutex> lock(info.tlsMutex);
    // Clears the thread's error queue so that SSL_get_error judges only this call.
    ERR_clear_error();
    int ret = WithoutSigpipe([&] { return SSL_accept(tls.serverSsl); });
    if (ret > 0) {
        ZOK_LOG_INFO << "[LINK]Target SSL accept success, socketFd=" << fd << " serverCtx=" << tls.serverCtx
                     << " serverSsl=" << tls.serverSsl << ". channelId=" << info.channelId;
        return TARGET_SOCKET_OK;
    }
    // errno is saved before SSL_get_error can change it.
    int err = errno;
    int sslErr = SSL_get_error(tls.serverSsl, ret);
    if (sslErr == SSL_ERROR_WANT_READ || sslErr == SSL_ERROR_WANT_WRITE) {
        wantWrite = sslErr == SSL_ERROR_WANT_WRITE;
        return TARGET_SOCKET_WOULD_BLOCK;
    }
    ZOK_LOG_ERROR << "[LINK]Target SSL accept failed, serverCtx=" << tls.serverCtx << " serverSsl=" << tls.serverSsl
                  << " ssl_err=" << sslErr << " err=" << StringErrno(err) << " tls=" << LinkTlsErrorText()
                  << ". channelId=" << info.channelId;
    return TARGET_SOCKET_FAIL;
}

// SHA-256 of the peer certificate's DER encoding. The result is empty when there is no session, no
// peer certificate, or the encoding fails.
std::string TlsPeerCertDigest(const TargetTlsTy& tls)
{
    // Not a new reference: the session keeps the certificate.
    X509* peer = tls.serverSsl != nullptr ? SSL_get0_peer_certificate(tls.serverSsl) : nullptr;
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself; OPENSSL_free below releases it once the
    // digest has been taken.
    int length = peer != nullptr ? i2d_X509(peer, &der) : -1;
    if (length <= 0) {
        return std::string();
    }
    std::string digest = Utils::GetStringSHA256(std::string(reinterpret_cast<const char*>(der), length));
    OPENSSL_free(der);
    return digest;
}

// Unlike TlsAcceptBegin, the caller chooses the file set and no fallback is tried. The whole
// handshake runs under tlsMutex, so this record's reads, TLS sends and closes wait for it.
int TlsAccept(TargetSocketTy& info, int fd, bool restore)
{
    if (!StartTls(info, fd)) {
        return TARGET_SOCKET_FAIL;
    }
    std::lock_guard<std::mutex> lock(info.tlsMutex);
    if (TlsTargetCreateCtx(info, restore) != TARGET_SOCKET_OK) {
        TlsAcceptEndNotLock(info, info.tlsInfo);
        return TARGET_SOCKET_FAIL;
    }
    if (TlsAcceptDeal(info, fd) != TARGET_SOCKET_OK) {
        ZOK_LOG_ERROR << "[LINK]target TlsAcceptDeal failed" << ". channelId=" << info.channelId;
        TlsAcceptEndNotLock(info, info.tlsInfo);
        return TARGET_SOCKET_FAIL;
    }
    return TARGET_SOCKET_OK;
}

int TlsTargetCreateCtx(TargetSocketTy& info, bool restore)
{
    // A context left over from an earlier set-up is freed first, so the new one does not overwrite
    // its pointer.
    if (info.tlsInfo.serverCtx != nullptr) {
        ZOK_LOG_WARN << "[LINK]tlsInfo.serverCtx is not freed. tlsCtx=" << info.tlsInfo.serverCtx
                     << ". channelId=" << info.channelId;
        TlsAcceptEndNotLock(info, info.tlsInfo);
    }
    Zok::ZokCertConfig& certs = Zok::ZokCertConfig::GetInstance();
    LinkTlsFiles files{certs.GetCertPath(restore), certs.GetCertKeyPath(restore), certs.GetCaCertPath(restore)};
    // The context the last connection used, unless one of its files changed.
    // A failed build leaves its context in tlsInfo for the caller to free.
    SSL_CTX* ctx = LinkTlsCtxCache::Server().Get(files, restore, [&]() -> SSL_CTX* {
        // Runs only when the cache has no context for these files. Its result, or null on failure,
        // is what the cache gets.
        return BuildServerCtx(info, files, restore) == TARGET_SOCKET_OK ? info.tlsInfo.serverCtx : nullptr;
    });
    if (ctx == nullptr) {
        return TARGET_SOCKET_FAIL;
    }
    info.tlsInfo.serverCtx = ctx;
    return TARGET_SOCKET_OK;
}

namespace {

// Whatever the outcome, the new context stays in tlsInfo. The CA is loaded before the device's own
// certificate and key.
int BuildServerCtx(TargetSocketTy& info, const LinkTlsFiles& files, bool restore)
{
    std::string failedStep;
    info.tlsInfo.serverCtx = LinkTlsNewCtx(true, failedStep);
    if (info.tlsInfo.serverCtx == nullptr) {
        int err = errno;
        // failedStep names the step of LinkTlsNewCtx that failed, and only the context creation
        // itself has an errno worth logging.
        if (failedStep == "SSL_CTX_new") {
            ZOK_LOG_ERROR << "[LINK]SSL_CTX_new failed. err=" << StringErrno(err) << ". channelId=" << info.channelId;
        } else {
            ZOK_LOG_ERROR << "[LINK]SSL_CTX_set_cipher_list failed." << ". channelId=" << info.channelId;
        }
        return TARGET_SOCKET_FAIL;
    }
    if (!LinkTlsLoadCa(info.tlsInfo.serverCtx, files.caPath)) {
        ZOK_LOG_ERROR << "[LINK]Target Load ca certificate file to ctx failed. serverCtx=" << info.tlsInfo.serverCtx
                      << ". channelId=" << info.channelId;
        return TARGET_SOCKET_FAIL;
    }
    return TlsTargetCtxDeal(info, files.certPath, files.keyPath, restore);
}

}  // namespace

// The certificate is loaded as PEM first, then the key through LinkTlsLoadKey. Each of its
// outcomes maps to OK or FAIL, and any outcome not listed falls into the check-failed branch.
// checkResult is logged only there.
int TlsTargetCtxDeal(TargetSocketTy& info, const std::string& certPath, const std::string& keyPath, bool restore)
{
    SSL_CTX* ctx = info.tlsInfo.serverCtx;
    if (SSL_CTX_use_certificate_file(ctx, certPath.c_str(), SSL_FILETYPE_PEM) < 1) {
        ZOK_LOG_ERROR << "[LINK]Target Load server certificate file to ctx failed. serverCtx=" << ctx
                      << ". channelId=" << info.channelId;
        return TARGET_SOCKET_FAIL;
    }
    int checkResult = 0;
    switch (LinkTlsLoadKey(ctx, keyPath, restore, checkResult)) {
        case LinkKeyLoad::OK:
            ZOK_LOG_DEBUG << "[LINK] target check private key success. serverCtx=" << ctx
                          << ". channelId=" << info.channelId;
            return TARGET_SOCKET_OK;
        case LinkKeyLoad::NO_PASSWD:
            ZOK_LOG_ERROR << "tlsInfo passWd error" << ". channelId=" << info.channelId;
            return TARGET_SOCKET_FAIL;
        case LinkKeyLoad::LOAD_FAILED:
            ZOK_LOG_ERROR << "[LINK]Target Load server cert key file to ctx failed. serverCtx=" << ctx
                          << ". channelId=" << info.channelId;
            return TARGET_SOCKET_FAIL;
        case LinkKeyLoad::CHECK_FAILED:
        default:
            ZOK_LOG_ERROR << "[LINK]Target check private key failed. serverCtx=" << ctx << " ret=" << checkResult
                          << ". channelId=" << info.channelId;
            return TARGET_SOCKET_FAIL;
    }
}

// The caller holds tlsMutex and a built context; a failing step leaves what it made for the caller
// to free.
int TlsAcceptDeal(TargetSocketTy& info, int fd)
{
    if (NewSession(info, fd) != TARGET_SOCKET_OK) {
        return TARGET_SOCKET_FAIL;
    }
    return RunHandshake(info, fd);
}

void TlsAcceptEndNotLock(TargetSocketTy& info, TargetTlsTy& tls)
{
    // Does nothing while TLS is off, whatever the record holds.
    if (!TlsOn()) {
        return;
    }
    // Freed and nulled one pointer at a time, so a second call, or one on a half-built record,
    // frees only what is still there.
    if (tls.serverSsl != nullptr) {
        ZOK_LOG_DEBUG << "[LINK]Target TLS ssl free, serverSsl=" << tls.serverSsl << ". channelId=" << info.channelId;
        SSL_free(tls.serverSsl);
        tls.serverSsl = nullptr;
    }
    if (tls.serverCtx != nullptr) {
        ZOK_LOG_DEBUG << "[LINK]Target TLS ctx free, serverCtx=" << tls.serverCtx << ". channelId=" << info.channelId;
        SSL_CTX_free(tls.serverCtx);
        tls.serverCtx = nullptr;
    }
}

void TlsAcceptEnd(TargetSocketTy& info, TargetTlsTy& tls)
{
    // Takes the lock that reads and sends hold, so a session is never freed under a step that uses
    // it.
    std::lock_guard<std::mutex> lock(info.tlsMutex);
    TlsAcceptEndNotLock(info, tls);
}

void TlsAcceptEnd(TargetSocketTy& info)
{
    TlsAcceptEnd(info, info.tlsInfo);
}

int TargetSocketSend(TargetSocketTy& info, int fd, const LinkBuffTy& frame, int remain)
{
    // The offset is how far the frame has got. For example, with len 100 and remain 40, bytes 60
    // to 99 are sent.
    const uint8_t* from = frame.data + (frame.len - remain);
    // An accepted descriptor may still be blocking (plain TCP): MSG_DONTWAIT
    // keeps one step from waiting for a peer that stopped reading, so the
    // send loop stays able to notice a closed channel. MSG_NOSIGNAL: a peer
    // that went away is an error code, not a signal.
    ssize_t ret = send(fd, from, static_cast<size_t>(remain), MSG_DONTWAIT | MSG_NOSIGNAL);
    // A short count is normal; the caller adds it and calls again with the smaller remain.
    if (ret > 0) {
        return static_cast<int>(ret);
    }
    int err = errno;
    if (ret < 0 && err == EAGAIN) {
        return TARGET_SOCKET_WOULD_BLOCK;
    }
    if (ret == 0) {
        ZOK_LOG_ERROR << "[LINK]write connect disconnect. socketFd=" << fd << " resp=" << static_cast<void*>(frame.data)
                      << " len=" << frame.len << " remainLen=" << remain << " err=" << StringErrno(err)
                      << ". channelId=" << info.channelId;
        return TARGET_SOCKET_GONE;
    }
    ZOK_LOG_ERROR << "[LINK]write failed. socketFd=" << fd << " resp=" << static_cast<void*>(frame.data)
                  << " len=" << frame.len << " ret=" << ret << " err=" << StringErrno(err)
                  << ". channelId=" << info.channelId;
    return TARGET_SOCKET_FAIL;
}

int TargetTlsSend(TargetSocketTy& info, SSL** ssl, const LinkBuffTy& frame, int remain)
{
    // The session is reached through the record's pointer under tlsMutex, so one freed and nulled
    // by a concurrent end is seen as null and reported as GONE.
    std::lock_guard<std::mutex> lock(info.tlsMutex);
    if (ssl == nullptr || *ssl == nullptr) {
        ZOK_LOG_ERROR << "TargetTlsSend failed, tlsSsl is nullptr" << ". channelId=" << info.channelId;
        return TARGET_SOCKET_GONE;
    }
    ERR_clear_error();
    int ret = WithoutSigpipe([&] { return SSL_write(*ssl, frame.data + (frame.len - remain), remain); });
    if (ret > 0) {
        return ret;
    }
    int err = errno;
    int sslErr = SSL_get_error(*ssl, ret);
    // With partial writes on, a would-block step is retried later with the same remaining bytes.
    if (ret < 0 && (sslErr == SSL_ERROR_WANT_READ || sslErr == SSL_ERROR_WANT_WRITE || err == EAGAIN)) {
        return TARGET_SOCKET_WOULD_BLOCK;
    }
    if (ret == 0) {
        ZOK_LOG_ERROR << "[LINK]Target SSL_write connect disconnect." << " tlsSsl=" << *ssl
                      << " resp=" << static_cast<void*>(frame.data) << " len=" << frame.len << " ssl_err=" << sslErr
                      << " err=" << StringErrno(err) << ". channelId=" << info.channelId;
        return TARGET_SOCKET_GONE;
    }
    ZOK_LOG_ERROR << "[LINK]SSL_write failed." << " tlsSsl=" << *ssl << " resp=" << static_cast<void*>(frame.data)
                  << " len=" << frame.len << " ret=" << ret << " ssl_err=" << sslErr << " err=" << StringErrno(err)
                  << ". channelId=" << info.channelId;
    return TARGET_SOCKET_FAIL;
}

int TargetConnectSend(TargetSocketTy& info, int fd, SSL** ssl, const LinkBuffTy& frame)
{
    // One writer per connection from the frame's first byte to its last.
    std::lock_guard<std::mutex> frameLock(info.sendMutex);
    // A descriptor of -1 means the connection has already ended.
    if (fd == -1) {
        ZOK_LOG_ERROR << "[LINK]info.socketFd is -1." << ". channelId=" << info.channelId;
        return TARGET_SOCKET_GONE;
    }
    // An empty frame sends nothing and succeeds.
    if (frame.len < 1) {
        return TARGET_SOCKET_OK;
    }
    // Read once, so every step of this frame takes the same path even if the flag changes midway.
    bool tlsOn = TlsOn();
    LinkSendLoop loop;
    loop.fd = fd;
    loop.total = frame.len;
    loop.wouldBlock = TARGET_SOCKET_WOULD_BLOCK;
    loop.clock = &info.clock;
    loop.pause = tlsOn ? kLinkTlsRetryPause : kLinkPlainRetryPause;
    loop.stallLimit = info.sendStallLimit;
    // LinkSendAll passes the count still unsent; each step returns the bytes written or a negative
    // code.
    loop.step = [&](int remain) {
        return tlsOn ? TargetTlsSend(info, ssl, frame, remain) : TargetSocketSend(info, fd, frame, remain);
    };
    // Channel 0 serves one exchange per connection and is never closed from aside.
    if (info.channelId != 0) {
        // ConnectEnd from another thread sets socketFd to -1, which ends the loop within one pause
        // instead of at the stall limit.
        loop.closed = [&info] { return info.socketFd.load() == -1; };
    }
    LinkSendOutcome out = LinkSendAll(loop);
    switch (out.end) {
        case LinkSendEnd::DONE:
            return TARGET_SOCKET_OK;
        case LinkSendEnd::CLOSED:
            ZOK_LOG_ERROR << "[LINK]Target Send failed, connect is not active." << ". channelId=" << info.channelId;
            return TARGET_SOCKET_GONE;
        case LinkSendEnd::STALLED:
            // No byte was taken for sendStallLimit; the connection is marked to be reset when it
            // closes.
            TargetSendStalled(info, fd);
            return TARGET_SOCKET_GONE;
        case LinkSendEnd::POLL_FAILED:
            ZOK_LOG_ERROR << "[LINK]poll failed. socketFd=" << fd << " err=" << StringErrno(out.pollErrno)
                          << ". channelId=" << info.channelId;
            return TARGET_SOCKET_FAIL;
        default:
            ZOK_LOG_ERROR << "[LINK]Target send failed socketFd=" << fd << " ret=" << out.stepCode
                          << ". channelId=" << info.channelId << " " << " retrys=" << out.budgetLeft;
            // Any other end returns the failing step's own code, such as GONE or FAIL.
            return out.stepCode;
    }
}

int TargetConnectSend(TargetSocketTy& info, const LinkBuffTy& frame)
{
    // The descriptor is loaded once per frame, and the session is the record's own.
    return TargetConnectSend(info, info.socketFd.load(), &info.tlsInfo.serverSsl, frame);
}

// sent is progress the caller keeps between calls. For example, with len 100: a step writes 60, so
// sent=60; the next step would block, so WOULD_BLOCK returns with sent still 60; the next call
// resumes at byte 60. Every success is positive, so the loop always advances.
int TargetConnectSendReady(TargetSocketTy& info, const LinkBuffTy& frame, int& sent)
{
    std::lock_guard<std::mutex> frameLock(info.sendMutex);
    int fd = info.socketFd.load();
    if (fd == -1) {
        ZOK_LOG_ERROR << "[LINK]info.socketFd is -1." << ". channelId=" << info.channelId;
        return TARGET_SOCKET_GONE;
    }
    bool tlsOn = TlsOn();
    while (sent < frame.len) {
        int remain = frame.len - sent;
        // A TLS step that would block is repeated later with the same bytes.
        int written = tlsOn ? TargetTlsSend(info, &info.tlsInfo.serverSsl, frame, remain)
                            : TargetSocketSend(info, fd, frame, remain);
        // Negative codes go back unchanged, and sent keeps the bytes already written.
        if (written < 0) {
            return written;
        }
        sent += written;
    }
    return TARGET_SOCKET_OK;
}

void TargetSendStalled(TargetSocketTy& info, int fd)
{
    // A host that stopped reading is given up like a broken connection.
    ZOK_LOG_ERROR << "[LINK]Target send stalled, peer took no bytes. socketFd=" << fd
                  << " stallLimitMs=" << info.sendStallLimit.count() << ". channelId=" << info.channelId;
    // Read by ConnectEnd, which then closes with a reset.
    info.resetOnClose.store(true);
}

int TargetSendQueued(TargetSocketTy& info)
{
    int fd = info.socketFd.load();
    int queued = 0;
    // SIOCOUTQ counts the bytes still in the kernel's send queue. Bytes held inside the TLS
    // session are not counted. -1 means there is no connection or the ioctl failed.
    return fd != -1 && ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

int TargetSocketRead(TargetSocketTy& info, int fd, LinkBuffTy& buf, unsigned* received)
{
    int err = 0;
    auto step = [&]() {
        ssize_t n = recv(fd, buf.data, static_cast<size_t>(buf.len), MSG_DONTWAIT);
        // errno is kept after every recv so that the final log shows the last attempt's cause.
        err = errno;
        if (n > 0) {
            *received = static_cast<unsigned>(n);
            return TARGET_SOCKET_OK;
        }
        if (n == 0) {
            return TARGET_SOCKET_GONE;
        }
        return err == EAGAIN ? TARGET_SOCKET_WOULD_BLOCK : TARGET_SOCKET_FAIL;
    };
    // LinkReadRetry repeats the step while it reports would-block, pausing kLinkPlainRetryPause
    // between attempts, until data arrives, the peer goes or its budget runs out.
    LinkReadOutcome out = LinkReadRetry(step, TARGET_SOCKET_WOULD_BLOCK, info.clock, kLinkPlainRetryPause);
    if (out.code == TARGET_SOCKET_OK) {
        return TARGET_SOCKET_OK;
    }
    if (out.code == TARGET_SOCKET_GONE) {
        ZOK_LOG_WARN << "[LINK]Channel disconnect. socketFd=" << fd << " err=" << StringErrno(err)
                     << ". channelId=" << info.channelId;
        return TARGET_SOCKET_GONE;
    }
    ZOK_LOG_ERROR << "[LINK]Target Read failed. socketFd=" << fd << " data=" << static_cast<void*>(buf.data)
                  << " len=" << buf.len << " err=" << StringErrno(err) << ". channelId=" << info.channelId << " "
                  << "retrys = " << out.budgetLeft;
    return TARGET_SOCKET_FAIL;
}

int TargetTlsRead(TargetSocketTy& info, SSL** ssl, LinkBuffTy& buf, unsigned* received)
{
    int err = 0;
    int sslErr = 0;
    SSL* session = nullptr;
    auto step = [&]() {
        // The lock is taken per attempt, not across pauses, so a sender or a close can get in
        // between two attempts.
        std::lock_guard<std::mutex> lock(info.tlsMutex);
        session = ssl != nullptr ? *ssl : nullptr;
        if (session == nullptr) {
            // No session: the retry stops here, and this is reported below as GONE.
            return TARGET_SOCKET_NO_CONN;
        }
        ERR_clear_error();
        int n = WithoutSigpipe([&] { return SSL_read(session, buf.data, buf.len); });
        err = errno;
        if (n > 0) {
            *received = static_cast<unsigned>(n);
            return TARGET_SOCKET_OK;
        }
        sslErr = SSL_get_error(session, n);
        if (n == 0) {
            return TARGET_SOCKET_GONE;
        }
        bool wouldBlock = sslErr == SSL_ERROR_WANT_READ || sslErr == SSL_ERROR_WANT_WRITE || err == EAGAIN;
        return wouldBlock ? TARGET_SOCKET_WOULD_BLOCK : TARGET_SOCKET_FAIL;
    };
    // A peer that stops inside a record may hold this thread no longer than a handshake.
    LinkReadOutcome out =
        LinkReadRetry(step, TARGET_SOCKET_WOULD_BLOCK, info.clock, kLinkTlsRetryPause, info.handshakeTimeout);
    if (out.timedOut) {
        ZOK_LOG_ERROR << "[LINK]ConnectRecv SSL_read stopped inside a record. tlsSsl=" << session
                      << " timeoutMs=" << info.handshakeTimeout.count() << ". channelId=" << info.channelId;
        // The stream cannot go on from inside a record: the caller closes the connection.
        return TARGET_SOCKET_GONE;
    }
    switch (out.code) {
        case TARGET_SOCKET_OK:
            // Success re-arms the once-per-run failure line.
            info.readErrLogged.store(false);
            return TARGET_SOCKET_OK;
        case TARGET_SOCKET_NO_CONN:
            ZOK_LOG_ERROR << "[LINK]tlsSsl is abnormal. socketFd=" << info.socketFd.load()
                          << ". channelId=" << info.channelId;
            return TARGET_SOCKET_GONE;
        case TARGET_SOCKET_GONE:
            ZOK_LOG_WARN << "[LINK]ConnectRecv SSL_read connect disconnect. tlsSsl=" << session
                         << " data=" << static_cast<void*>(buf.data) << " len=" << buf.len << " ssl_err=" << sslErr
                         << " err=" << StringErrno(err) << ". channelId=" << info.channelId;
            return TARGET_SOCKET_GONE;
        default:
            // One line per run of failures.
            if (!info.readErrLogged.exchange(true)) {
                ZOK_LOG_ERROR << "[LINK]ConnectRecv SSL_read failed. tlsSsl=" << session << " ssl_err=" << sslErr
                              << " err=" << StringErrno(err) << ". channelId=" << info.channelId << " "
                              << "retrys = " << out.budgetLeft;
            }
            return TARGET_SOCKET_FAIL;
    }
}

// Chooses the path by the flag at the time of the call; the descriptor is used only without TLS,
// the session only with it.
int TargetConnectRead(TargetSocketTy& info, int fd, SSL** ssl, LinkBuffTy& buf, unsigned* received)
{
    return TlsOn() ? TargetTlsRead(info, ssl, buf, received) : TargetSocketRead(info, fd, buf, received);
}

int TargetConnectRead(TargetSocketTy& info, LinkBuffTy& buf, unsigned* received)
{
    return TargetConnectRead(info, info.socketFd.load(), &info.tlsInfo.serverSsl, buf, received);
}

namespace {

// One read of the session that never waits; the caller holds info.tlsMutex.
int TlsReadStepLocked(SSL* ssl, LinkBuffTy& buf, unsigned* received, bool& wantWrite)
{
    if (ssl == nullptr) {
        return TARGET_SOCKET_GONE;
    }
    ERR_clear_error();
    // Never waits: with a non-blocking descriptor an empty socket shows up as SSL_ERROR_WANT_READ.
    int n = WithoutSigpipe([&] { return SSL_read(ssl, buf.data, buf.len); });
    if (n > 0) {
        *received = static_cast<unsigned>(n);
        return TARGET_SOCKET_OK;
    }
    int sslErr = SSL_get_error(ssl, n);
    if (sslErr == SSL_ERROR_WANT_READ || sslErr == SSL_ERROR_WANT_WRITE) {
        wantWrite = sslErr == SSL_ERROR_WANT_WRITE;
        return TARGET_SOCKET_WOULD_BLOCK;
    }
    // SSL_ERROR_ZERO_RETURN is the peer's orderly TLS close; like a return of 0, it ends the
    // connection rather than counting as a failure.
    return sslErr == SSL_ERROR_ZERO_RETURN || n == 0 ? TARGET_SOCKET_GONE : TARGET_SOCKET_FAIL;
}

int SocketReadStep(int fd, LinkBuffTy& buf, unsigned* received)
{
    ssize_t n = recv(fd, buf.data, static_cast<size_t>(buf.len), MSG_DONTWAIT);
    if (n > 0) {
        *received = static_cast<unsigned>(n);
        return TARGET_SOCKET_OK;
    }
    if (n == 0) {
        return TARGET_SOCKET_GONE;
    }
    // EAGAIN and EWOULDBLOCK are checked together, because the two codes may differ on some
    // systems.
    return errno == EAGAIN || errno == EWOULDBLOCK ? TARGET_SOCKET_WOULD_BLOCK : TARGET_SOCKET_FAIL;
}

}  // namespace

int TargetConnectReadStep(TargetSocketTy& info, int fd, SSL* ssl, LinkBuffTy& buf, unsigned* received,
                          bool& wantWrite)
{
    // Reset first, so a plain or GONE result never carries a stale request to wait for
    // writability.
    wantWrite = false;
    if (!TlsOn()) {
        return SocketReadStep(fd, buf, received);
    }
    // The session passed in is the caller's copy, checked before taking the lock.
    if (ssl == nullptr) {
        return TARGET_SOCKET_GONE;
    }
    std::lock_guard<std::mutex> lock(info.tlsMutex);
    return TlsReadStepLocked(ssl, buf, received, wantWrite);
}

int TargetConnectReadReady(TargetSocketTy& info, LinkBuffTy& buf, unsigned* received)
{
    bool wantWrite = false;
    if (!TlsOn()) {
        int fd = info.socketFd.load();
        // A connection already ended reads as GONE rather than reaching recv with -1.
        return fd == -1 ? TARGET_SOCKET_GONE : SocketReadStep(fd, buf, received);
    }
    // The session is read under its lock: a close from another thread frees it.
    std::lock_guard<std::mutex> lock(info.tlsMutex);
    return TlsReadStepLocked(info.tlsInfo.serverSsl, buf, received, wantWrite);
}

// With TLS, decrypted bytes can stay inside the session after the socket is drained, and a
// readiness wait on the descriptor would not wake for them. The session is asked under its lock.
// Always false for plain TCP.
bool TargetConnectPending(TargetSocketTy& info)
{
    if (!TlsOn()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(info.tlsMutex);
    return LinkTlsPending(info.tlsInfo.serverSsl);
}

void ConnectEnd(TargetSocketTy& info)
{
    // The exchange lets only one of several concurrent callers close the descriptor, and the -1 it
    // leaves ends send loops that watch socketFd.
    int fd = info.socketFd.exchange(-1);
    if (fd != -1) {
        ZOK_LOG_DEBUG << "[LINK]Connect end. socketFd=" << fd << ". channelId=" << info.channelId;
        if (info.resetOnClose.load()) {
            // What waits unsent for a peer that reads nothing is dropped,
            // rather than held behind a FIN that peer would never see.
            linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        }
        close(fd);
    }
}

// Closes a descriptor the record has not stored yet; socketFd and the reset flag are left
// untouched.
void ConnectEnd(TargetSocketTy& info, int fd)
{
    if (fd != -1) {
        ZOK_LOG_DEBUG << "[LINK]Connect close. fd=" << fd << ". channelId=" << info.channelId;
        close(fd);
    }
}

void ListenEnd(TargetSocketTy& info)
{
    // Not atomic and unlocked: listenFd is changed only by the listening record's owner.
    if (info.listenFd != -1) {
        ZOK_LOG_DEBUG << "[LINK]Connect end. listenFd=" << info.listenFd << ". channelId=" << info.channelId;
        close(info.listenFd);
        info.listenFd = -1;
    }
}

}  // namespace Zok::Offload::Socket::Device::Api::V1
