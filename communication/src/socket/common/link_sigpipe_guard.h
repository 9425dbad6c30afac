// Keeps a TLS call on a socket whose peer has gone from raising SIGPIPE.
// OpenSSL's socket BIO writes without MSG_NOSIGNAL, and a library must not
// change the application's signal dispositions, so the calling thread blocks
// SIGPIPE for the call and takes back a SIGPIPE the call raised.
#pragma once

#include <signal.h>

namespace Zok::Offload::Socket {

// Scope of one TLS call that may write (handshake, write, read: a read may
// answer with an alert or a key update). On leaving it, a SIGPIPE that was
// not pending on entry is consumed, the thread's mask is restored, and errno
// is as the call left it.
class LinkSigpipeGuard {
public:
    LinkSigpipeGuard();
    ~LinkSigpipeGuard();
    LinkSigpipeGuard(const LinkSigpipeGuard&) = delete;
    LinkSigpipeGuard& operator=(const LinkSigpipeGuard&) = delete;

private:
    sigset_t oldMask;
    bool blocked = false;
    bool pendingBefore = false;
};

// call() inside a LinkSigpipeGuard; its result.
template <typename Call>
auto WithoutSigpipe(Call call)
{
    LinkSigpipeGuard guard;
    return call();
}

}  // namespace Zok::Offload::Socket
