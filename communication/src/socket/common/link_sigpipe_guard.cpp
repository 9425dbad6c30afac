#include "link_sigpipe_guard.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace Zok::Offload::Socket {

namespace {

sigset_t SigpipeOnly()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool SigpipePending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

LinkSigpipeGuard::LinkSigpipeGuard()
{
    sigset_t pipeOnly = SigpipeOnly();
    blocked = pthread_sigmask(SIG_BLOCK, &pipeOnly, &oldMask) == 0;
    // One pending already belongs to someone else and stays for them. While
    // this thread did not block SIGPIPE none can be pending for it (it would
    // have been delivered), so only then is there something to look at.
    pendingBefore = blocked && sigismember(&oldMask, SIGPIPE) == 1 && SigpipePending();
}

LinkSigpipeGuard::~LinkSigpipeGuard()
{
    if (!blocked) {
        return;
    }
    int savedErrno = errno;
    if (!pendingBefore && SigpipePending()) {
        sigset_t pipeOnly = SigpipeOnly();
        timespec noWait{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &noWait) == -1 && errno == EINTR) {
        }
    }
    (void)pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    errno = savedErrno;
}

}  // namespace Zok::Offload::Socket
