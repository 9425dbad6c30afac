// The guard that keeps a TLS write to a gone peer from raising SIGPIPE in
// an application that left SIGPIPE at its default, on both link ends.
#include "link_sigpipe_guard.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "../host/host_test_support.h"

namespace {

using Zok::Offload::Socket::WithoutSigpipe;

bool Member(const sigset_t& set) { return sigismember(&set, SIGPIPE) == 1; }

sigset_t Pending()
{
    sigset_t set;
    sigpending(&set);
    return set;
}

sigset_t Mask()
{
    sigset_t set;
    pthread_sigmask(SIG_SETMASK, nullptr, &set);
    return set;
}

// A write to a socket whose peer has closed, as OpenSSL's socket BIO does it.
ssize_t WriteToClosedPeer(int& err)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return 0;
    }
    close(fds[1]);
    char byte = 'x';
    ssize_t ret = WithoutSigpipe([&] { return write(fds[0], &byte, 1); });
    err = errno;
    close(fds[0]);
    return ret;
}

TEST(LinkSigpipeGuardTest, WriteToAClosedPeerIsAnErrorAndLeavesTheSignalStateAsItWas)
{
    EXPECT_EQ(ZokTest::RunIsolated([](ZokTest::ChildChecks& check) {
                  signal(SIGPIPE, SIG_DFL);
                  int err = 0;
                  check.Eq(WriteToClosedPeer(err), -1, "write");
                  check.Eq(err, EPIPE, "errno after the guard");
                  check.True(!Member(Pending()), "no SIGPIPE left pending");
                  check.True(!Member(Mask()), "SIGPIPE unblocked again");
              }),
              "");
}

// A SIGPIPE the application blocked and has pending is not the guard's to take.
TEST(LinkSigpipeGuardTest, SigpipePendingBeforeStaysForTheApplication)
{
    EXPECT_EQ(ZokTest::RunIsolated([](ZokTest::ChildChecks& check) {
                  sigset_t pipeOnly;
                  sigemptyset(&pipeOnly);
                  sigaddset(&pipeOnly, SIGPIPE);
                  pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
                  raise(SIGPIPE);
                  int err = 0;
                  check.Eq(WriteToClosedPeer(err), -1, "write");
                  check.True(Member(Pending()), "the application's SIGPIPE still pending");
                  check.True(Member(Mask()), "the application's mask kept");
                  int taken = 0;
                  check.Eq(sigwait(&pipeOnly, &taken), 0, "sigwait");
                  check.True(!Member(Pending()), "exactly one was pending");
              }),
              "");
}

}  // namespace
