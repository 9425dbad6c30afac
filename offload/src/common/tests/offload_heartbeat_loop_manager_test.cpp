/*
 * Tests a heartbeat manager by running its idle passes against a fake clock and recording what it
 * asks of its owner. Watcher stands in for the owner: its Send and TargetDeadDeal hooks log probe
 * times and dead-deal counts into each Peer, and return statuses a test can set. RunFor advances
 * the clock in 100 ms steps and calls LoopIdleDeal after each step, stopping at the first failing
 * status. The tests cover how long silence lasts before probing, how the loss is reported until
 * CleanUpDeal, failed sends, pass throttling, unknown ids and per-type id counters. They also
 * cover concurrent owners, hooks that edit the table (run in child processes), and a Del that
 * waits for a running hook.
 */
#include "offload_heartbeat_loop_manager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "offload_test_log.h"

namespace Zok::Offload {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using OffloadTest::TestLog;

// Filled by Watcher: probeTimes holds the fake-clock time in nanoseconds of each Send, and
// deadDeals counts TargetDeadDeal calls.
struct Peer {
    std::vector<int64_t> probeTimes;
    int deadDeals = 0;
};

// An owner that records what the manager asks of it.
template <typename T>
class Watcher : public OffloadHeartbeatLoopManager<T> {
public:
    // The tests below bear out 120 as seconds of silence before the first probe, 9 as the probes
    // sent before the peer counts as lost, and 4 as seconds between probes.
    explicit Watcher(Zok::Clock& clock) : OffloadHeartbeatLoopManager<T>("watcher", 120, 9, 4, clock) {}
    ZokOffloadStatus Send(T& peer) override
    {
        // Reads the manager's own clock, so probe times share a timeline with the added, answered
        // and lostAt values the tests take from NowNs.
        peer.probeTimes.push_back(this->NowNs());
        return sendStatus;
    }
    ZokOffloadStatus TargetDeadDeal(T& peer) override
    {
        ++peer.deadDeals;
        return deadStatus;
    }
    // Returned by the hooks; a test sets these to make every probe or every dead deal fail.
    ZokOffloadStatus sendStatus = ZOK_SUCCESS;
    ZokOffloadStatus deadStatus = ZOK_SUCCESS;
};

class OffloadHeartbeat : public ::testing::Test {
protected:
    void SetUp() override { TestLog::Get(); }

    // Runs idle passes every 100 ms for the given time; returns the first
    // non-zero status and when it came (0 if none).
    ZokOffloadStatus RunFor(std::chrono::milliseconds span, int64_t* when = nullptr)
    {
        // The clock moves before each pass, so the first pass already sees 100 ms elapsed; a span
        // of 200 s gives at most 2000 passes.
        for (auto done = milliseconds(0); done < span; done += milliseconds(100)) {
            clock.Advance(milliseconds(100));
            ZokOffloadStatus status = watcher.LoopIdleDeal();
            if (status != ZOK_SUCCESS) {
                if (when != nullptr) {
                    *when = watcher.NowNs();
                }
                return status;
            }
        }
        return ZOK_SUCCESS;
    }

    int64_t Ns(std::chrono::nanoseconds d) { return d.count(); }

    ZokTest::FakeClock clock;
    // Declared after clock, so clock is built first and the reference the watcher keeps is valid.
    Watcher<Peer> watcher{clock};
};

TEST_F(OffloadHeartbeat, AnsweringPeerIsNeverProbed)
{
    Peer peer;
    uint32_t id = 0;
    watcher.Add(peer, id);
    for (int i = 0; i < 10; ++i) {
        // 119 s per round stays under the 120 s silence limit, and Update restarts it, so no probe
        // is sent over 1190 s.
        EXPECT_EQ(RunFor(seconds(119)), ZOK_SUCCESS);
        watcher.Update(id);
    }
    EXPECT_TRUE(peer.probeTimes.empty());
}

TEST_F(OffloadHeartbeat, SilentPeerIsProbedEvery4SecondsAfter120AndLostAfter9Probes)
{
    Peer peer;
    uint32_t id = 0;
    int64_t added = watcher.NowNs();
    watcher.Add(peer, id);
    size_t mark = TestLog::Get().Mark();
    int64_t lostAt = 0;
    // 200 s is well past the expected loss near 157 s.
    ASSERT_EQ(RunFor(seconds(200), &lostAt), ZOK_ERROR_TARGET_LOST);

    ASSERT_EQ(peer.probeTimes.size(), 9u);
    // First probe at the first pass after 120 s of silence.
    EXPECT_GT(peer.probeTimes[0] - added, Ns(seconds(120)));
    EXPECT_LE(peer.probeTimes[0] - added, Ns(milliseconds(120100)));
    for (size_t i = 1; i < peer.probeTimes.size(); ++i) {
        int64_t gap = peer.probeTimes[i] - peer.probeTimes[i - 1];
        // Each gap must be over 4 s but no more than 4.1 s; with 100 ms passes that is exactly 4.1
        // s.
        EXPECT_GT(gap, Ns(seconds(4)));
        EXPECT_LE(gap, Ns(milliseconds(4100)));
    }
    // Dead at the next due probe time, about 156 s after the last traffic.
    EXPECT_GT(lostAt - peer.probeTimes[8], Ns(seconds(4)));
    EXPECT_LE(lostAt - peer.probeTimes[8], Ns(milliseconds(4100)));
    // Worked from the bounds: the first probe is at 120.1 s and eight 4.1 s gaps put the ninth at
    // 152.9 s; the loss comes one more gap later, at 157.0 s.
    EXPECT_NEAR(static_cast<double>(lostAt - added) / 1e9, 157.0, 1.0);
    EXPECT_NE(TestLog::Get().Since(mark).find("Heartbeat target is dead, heartbeatId = " + std::to_string(id) +
                                              ", probesSent = 9"),
              std::string::npos);

    // Lost until the owner cleans up: every later pass reports it.
    EXPECT_EQ(RunFor(milliseconds(100)), ZOK_ERROR_TARGET_LOST);
    // Once lost, passes send no more probes and keep returning the loss, and Update does not bring
    // the peer back.
    EXPECT_EQ(RunFor(seconds(5)), ZOK_ERROR_TARGET_LOST);
    EXPECT_EQ(peer.probeTimes.size(), 9u);
    watcher.Update(id);
    EXPECT_EQ(RunFor(milliseconds(100)), ZOK_ERROR_TARGET_LOST);

    // Cleanup calls TargetDeadDeal once and drops the peer, so later passes succeed and its id is
    // no longer known.
    watcher.CleanUpDeal();
    EXPECT_EQ(peer.deadDeals, 1);
    EXPECT_EQ(RunFor(seconds(5)), ZOK_SUCCESS);
    EXPECT_EQ(watcher.Del(id), ZOK_ERROR_HEARTBEAT_ID_NOT_FOUND);
}

TEST_F(OffloadHeartbeat, LostIsReportedWhileAnyPeerIsLost)
{
    Peer silent;
    Peer talking;
    uint32_t silentId = 0;
    uint32_t talkingId = 0;
    watcher.Add(silent, silentId);
    watcher.Add(talking, talkingId);
    // Twenty 10 s rounds give 200 s; the talking peer is updated every 10 s and so is never silent
    // long enough to be probed.
    for (int i = 0; i < 20; ++i) {
        watcher.Update(talkingId);
        ZokOffloadStatus status = RunFor(seconds(10));
        if (status != ZOK_SUCCESS) {
            EXPECT_EQ(status, ZOK_ERROR_TARGET_LOST);
            break;
        }
    }
    EXPECT_EQ(silent.probeTimes.size(), 9u);
    EXPECT_TRUE(talking.probeTimes.empty());
    watcher.Update(talkingId);
    // A fresh Update of the healthy peer does not clear the report: one lost peer is enough.
    EXPECT_EQ(RunFor(milliseconds(100)), ZOK_ERROR_TARGET_LOST);
    watcher.CleanUpDeal();
    EXPECT_EQ(silent.deadDeals, 1);
    EXPECT_EQ(talking.deadDeals, 0);
    EXPECT_EQ(RunFor(milliseconds(100)), ZOK_SUCCESS);
    // Cleanup removes only the lost peer; the talking one is still watched.
    EXPECT_EQ(watcher.Del(talkingId), ZOK_SUCCESS);
}

TEST_F(OffloadHeartbeat, TrafficDuringProbingStartsSilenceOver)
{
    Peer peer;
    uint32_t id = 0;
    watcher.Add(peer, id);
    ASSERT_EQ(RunFor(seconds(130)), ZOK_SUCCESS);
    // 130 s of silence fits probes at 120.1, 124.2 and 128.3 s.
    ASSERT_EQ(peer.probeTimes.size(), 3u);
    watcher.Update(id);
    // The count of probes starts over: nine more are needed before it is lost.
    int64_t lostAt = 0;
    int64_t answered = watcher.NowNs();
    ASSERT_EQ(RunFor(seconds(200), &lostAt), ZOK_ERROR_TARGET_LOST);
    // The three probes from before the answer, plus nine new ones.
    EXPECT_EQ(peer.probeTimes.size(), 12u);
    EXPECT_GT(peer.probeTimes[3] - answered, Ns(seconds(120)));
    EXPECT_NEAR(static_cast<double>(lostAt - answered) / 1e9, 157.0, 1.0);
}

TEST_F(OffloadHeartbeat, FailedProbeStillCountsAndIsReported)
{
    Peer peer;
    uint32_t id = 0;
    watcher.Add(peer, id);
    watcher.sendStatus = ZOK_ERROR_LINK_SEND;
    size_t mark = TestLog::Get().Mark();
    int64_t when = 0;
    // A failed Send makes that pass return the send status, so RunFor stops at the first probe.
    EXPECT_EQ(RunFor(seconds(200), &when), ZOK_ERROR_LINK_SEND);
    EXPECT_EQ(peer.probeTimes.size(), 1u);
    EXPECT_NE(TestLog::Get().Since(mark).find("Failed to send heartbeat probes, heartbeatId = " + std::to_string(id) +
                                              ", res = 1401"),
              std::string::npos);
    // Eight more failed probes, then lost.
    for (int i = 0; i < 8; ++i) {
        // Each 10 s run stops at the next failed probe, 4.1 s on, taking the count from one to
        // nine.
        EXPECT_EQ(RunFor(seconds(10)), ZOK_ERROR_LINK_SEND);
    }
    EXPECT_EQ(peer.probeTimes.size(), 9u);
    // After nine failed probes the next due time reports the loss, not the send failure.
    EXPECT_EQ(RunFor(seconds(10)), ZOK_ERROR_TARGET_LOST);
}

TEST_F(OffloadHeartbeat, AtMostOnePassPer100Milliseconds)
{
    Peer peer;
    uint32_t id = 0;
    watcher.Add(peer, id);
    int tasks = 0;
    // A period of 0 makes the task run on every pass, including passes that are too soon to probe.
    watcher.AddScheduledTask([&tasks] { ++tasks; }, 0);
    // Last pass 50 ms before the probe falls due.
    clock.Advance(milliseconds(119950));
    ASSERT_EQ(watcher.LoopIdleDeal(), ZOK_SUCCESS);
    ASSERT_TRUE(peer.probeTimes.empty());
    // Due now, but within 100 ms of the last pass: only the tasks run.
    clock.Advance(milliseconds(99));
    EXPECT_EQ(watcher.LoopIdleDeal(), ZOK_SUCCESS);
    EXPECT_TRUE(peer.probeTimes.empty());
    EXPECT_EQ(tasks, 2);
    // 101 ms since the last pass, so this pass probes.
    clock.Advance(milliseconds(2));
    EXPECT_EQ(watcher.LoopIdleDeal(), ZOK_SUCCESS);
    EXPECT_EQ(peer.probeTimes.size(), 1u);
    EXPECT_EQ(tasks, 3);
}

TEST_F(OffloadHeartbeat, CleanUpRemovesDeadPeerEvenWhenOwnerFails)
{
    Peer peer;
    uint32_t id = 0;
    watcher.Add(peer, id);
    // Makes the owner's dead deal fail during cleanup.
    watcher.deadStatus = ZOK_ERROR_OP_RUN;
    ASSERT_EQ(RunFor(seconds(200)), ZOK_ERROR_TARGET_LOST);
    size_t mark = TestLog::Get().Mark();
    watcher.CleanUpDeal();
    EXPECT_EQ(peer.deadDeals, 1);
    // The failure is logged with the owner's status, yet the peer is still removed: the next pass
    // succeeds and a second cleanup calls no hook.
    EXPECT_NE(TestLog::Get().Since(mark).find("watcher, Failed to clean heartbeat. heartbeatId = " +
                                              std::to_string(id) + ", cleanRes = 2403"),
              std::string::npos);
    EXPECT_EQ(RunFor(milliseconds(100)), ZOK_SUCCESS);
    watcher.CleanUpDeal();
    EXPECT_EQ(peer.deadDeals, 1);
}

TEST_F(OffloadHeartbeat, DelAndUpdateOfUnknownIds)
{
    size_t mark = TestLog::Get().Mark();
    // Del of id 0 is logged as a delete and succeeds, while an id never handed out is refused.
    EXPECT_EQ(watcher.Del(0), ZOK_SUCCESS);
    EXPECT_EQ(watcher.Del(123456), ZOK_ERROR_HEARTBEAT_ID_NOT_FOUND);
    watcher.Update(123456);
    std::string log = TestLog::Get().Since(mark);
    EXPECT_NE(log.find("watcher, OffloadHeartbeat del target, target ID = 0"), std::string::npos);
    EXPECT_NE(log.find("watcher, Heartbeat target ID not found, target ID = 123456"), std::string::npos);
    // Of the Del and the Update of 123456, together, only one logs the not-found line.
    EXPECT_EQ(TestLog::Count(log, "Heartbeat target ID not found"), 1u);
}

TEST_F(OffloadHeartbeat, DeadPeerStaysDeadOnTraffic)
{
    Peer peer;
    uint32_t id = 0;
    watcher.Add(peer, id);
    ASSERT_EQ(RunFor(seconds(200)), ZOK_ERROR_TARGET_LOST);
    size_t mark = TestLog::Get().Mark();
    // Traffic for a dead peer is logged as dead and does not revive it.
    watcher.Update(id);
    EXPECT_NE(TestLog::Get().Since(mark).find("Heartbeat target is dead, heartbeatId = " + std::to_string(id)),
              std::string::npos);
    EXPECT_EQ(RunFor(seconds(1)), ZOK_ERROR_TARGET_LOST);
}

// Peer types of their own, so their id counters are untouched by other tests.
struct FirstPeer : Peer {};
struct SecondPeer : Peer {};

TEST_F(OffloadHeartbeat, IdsStartAtOnePerPeerType)
{
    Watcher<FirstPeer> first(clock);
    Watcher<SecondPeer> second(clock);
    FirstPeer a;
    FirstPeer b;
    SecondPeer c;
    uint32_t ida = 0;
    uint32_t idb = 0;
    uint32_t idc = 0;
    first.Add(a, ida);
    first.Add(b, idb);
    second.Add(c, idc);
    EXPECT_EQ(ida, 1u);
    EXPECT_EQ(idb, 2u);
    EXPECT_EQ(idc, 1u);
    EXPECT_EQ(first.Del(ida), ZOK_SUCCESS);
    // A second Del of the same id finds nothing.
    EXPECT_EQ(first.Del(ida), ZOK_ERROR_HEARTBEAT_ID_NOT_FOUND);
}

TEST_F(OffloadHeartbeat, OwnerThreadsAddUpdateAndDelWhileLoopRuns)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<bool> stop{false};
    // The loop advances the clock 150 ms before each pass, so no pass is skipped by the 100 ms
    // limit. It runs until every owner thread has joined.
    std::thread loop([this, &stop] {
        while (!stop.load()) {
            clock.Advance(milliseconds(150));
            watcher.LoopIdleDeal();
        }
    });
    std::vector<std::thread> owners;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        owners.emplace_back([this, &failures] {
            for (int i = 0; i < kRounds; ++i) {
                Peer peer;
                uint32_t id = 0;
                watcher.Add(peer, id);
                watcher.Update(id);
                // Each Peer lives on the owner's stack for one round, so Del must find the id from
                // Add even while passes run.
                if (watcher.Del(id) != ZOK_SUCCESS) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& owner : owners) {
        owner.join();
    }
    stop = true;
    loop.join();
    EXPECT_EQ(failures.load(), 0);
}

// An owner whose hooks take peers out of the watch or add new ones, as an
// owner that forgets a lost peer, or watches its replacement, from there.
class EditingWatcher : public Watcher<Peer> {
public:
    using Watcher<Peer>::Watcher;
    ZokOffloadStatus Send(Peer& peer) override
    {
        // The base hook runs first, so the probe or dead deal is recorded before the edit.
        ZokOffloadStatus status = Watcher<Peer>::Send(peer);
        onSend(peer);
        return status;
    }
    ZokOffloadStatus TargetDeadDeal(Peer& peer) override
    {
        ZokOffloadStatus status = Watcher<Peer>::TargetDeadDeal(peer);
        onDead(peer);
        return status;
    }
    // No-op defaults, so a hook with no edit set behaves like Watcher's.
    std::function<void(Peer&)> onSend = [](Peer&) {};
    std::function<void(Peer&)> onDead = [](Peer&) {};
};

// Idle passes every 100 ms for the given time: the first non-zero status.
ZokOffloadStatus RunPasses(ZokTest::FakeClock& clock, OffloadLoopManager& loop, std::chrono::milliseconds span)
{
    // Works like RunFor on any loop manager, without the fixture's watcher, for use inside child
    // processes.
    for (auto done = milliseconds(0); done < span; done += milliseconds(100)) {
        clock.Advance(milliseconds(100));
        ZokOffloadStatus status = loop.LoopIdleDeal();
        if (status != ZOK_SUCCESS) {
            return status;
        }
    }
    return ZOK_SUCCESS;
}

// Reports a failed check in a child process, whose exit status carries it.
bool Check(bool ok, const char* what)
{
    // A failed EXPECT in a child does not reach the parent, so each check prints its name and
    // feeds the exit code instead.
    if (!ok) {
        fprintf(stderr, "failed: %s\n", what);
    }
    return ok;
}

TEST_F(OffloadHeartbeat, HooksMayAddAndDelPeers)
{
    enum class Hook { SEND, DEAD_DEAL };
    enum class Edit { DEL_OWN, ADD_OTHER };
    struct Case {
        const char* what;
        Hook hook;
        Edit edit;
    };
    const Case cases[] = {
        {"Send deletes its peer", Hook::SEND, Edit::DEL_OWN},
        {"Send adds another peer", Hook::SEND, Edit::ADD_OTHER},
        {"TargetDeadDeal deletes its peer", Hook::DEAD_DEAL, Edit::DEL_OWN},
        {"TargetDeadDeal adds another peer", Hook::DEAD_DEAL, Edit::ADD_OTHER},
    };
    // A hook that waits for a lock its own thread holds never returns.
    constexpr unsigned kDeadlineS = 10;
    // Each case in a fresh process, with a service log of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = [&c] {
            // SIGALRM ends the child after the deadline, so a hook that deadlocks fails
            // EXPECT_EXIT instead of hanging the test.
            alarm(kDeadlineS);
            ZokTest::FakeClock fake;
            EditingWatcher owner(fake);
            Peer peer;
            Peer other;
            uint32_t id = 0;
            uint32_t otherId = 0;
            // DEL_OWN deletes the hooked peer from inside its own hook. ADD_OTHER adds the second
            // peer once, and the otherId guard keeps later hook calls from adding it again.
            std::function<void(Peer&)> edit = [&](Peer&) {
                if (c.edit == Edit::DEL_OWN) {
                    (void)owner.Del(id);
                } else if (otherId == 0) {
                    owner.Add(other, otherId);
                }
            };
            (c.hook == Hook::SEND ? owner.onSend : owner.onDead) = edit;
            owner.Add(peer, id);
            size_t mark = TestLog::Get().Mark();
            bool ok = true;
            if (c.hook == Hook::SEND) {
                // The first probe edits; a peer deleted there is probed no more.
                ok &= Check(RunPasses(fake, owner, seconds(121)) == ZOK_SUCCESS, "first probe");
                ok &= Check(peer.probeTimes.size() == 1, "one probe");
                ZokOffloadStatus later = RunPasses(fake, owner, seconds(5));
                // Five more seconds reach the next probe at 124.2 s. A peer deleted in the hook
                // gets no second probe. With ADD_OTHER the first peer is probed again, and the new
                // peer, added at 120.1 s, is not yet due.
                ok &= Check(c.edit == Edit::DEL_OWN ? later == ZOK_SUCCESS && peer.probeTimes.size() == 1
                                                     : later == ZOK_SUCCESS && peer.probeTimes.size() == 2,
                            "probes after the edit");
            } else {
                ok &= Check(RunPasses(fake, owner, seconds(200)) == ZOK_ERROR_TARGET_LOST, "lost");
                owner.CleanUpDeal();
                ok &= Check(peer.deadDeals == 1, "one dead deal");
                // A peer deleted in its dead deal must not be looked up again by cleanup.
                ok &= Check(TestLog::Get().Since(mark).find("Heartbeat target ID not found") == std::string::npos,
                            "the peer removed once");
            }
            // In the DEAD_DEAL cases cleanup has removed the peer, and in DEL_OWN the hook has.
            if (c.edit == Edit::DEL_OWN || c.hook == Hook::DEAD_DEAL) {
                ok &= Check(owner.Del(id) == ZOK_ERROR_HEARTBEAT_ID_NOT_FOUND, "own peer gone");
            }
            if (c.edit == Edit::ADD_OTHER) {
                ok &= Check(otherId != 0 && owner.Del(otherId) == ZOK_SUCCESS, "other peer watched");
            }
            std::exit(ok ? 0 : 1);
        };
        // Each case runs in its own child process, and only exit code 0 counts as a pass.
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
    }
}

// The hooks run without the manager's locks, yet a Del from another thread
// still returns only after the peer's hook has, so its owner may free it then.
TEST_F(OffloadHeartbeat, DelFromAnotherThreadWaitsForThePeersHook)
{
    EditingWatcher owner(clock);
    Peer peer;
    uint32_t id = 0;
    owner.Add(peer, id);
    std::promise<void> inSend;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The hook signals that Send has started, then blocks until released, keeping the loop thread
    // inside Send.
    owner.onSend = [&](Peer&) {
        inSend.set_value();
        released.wait();
    };
    // Past the 120 s limit, so the single pass on the loop thread probes.
    clock.Advance(seconds(121));
    std::thread loop([&owner] { (void)owner.LoopIdleDeal(); });
    // Waits until the loop thread is inside Send before starting Del.
    ASSERT_EQ(inSend.get_future().wait_for(seconds(10)), std::future_status::ready);
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        EXPECT_EQ(owner.Del(id), ZOK_SUCCESS);
        deleted = true;
    });
    // Meanwhile the table is free for other peers.
    Peer other;
    // While Send is blocked, Add, Update and Del of another peer must all finish within 10 s.
    std::future<ZokOffloadStatus> others = std::async(std::launch::async, [&owner, &other] {
        uint32_t otherId = 0;
        owner.Add(other, otherId);
        owner.Update(otherId);
        return owner.Del(otherId);
    });
    EXPECT_EQ(others.wait_for(seconds(10)), std::future_status::ready) << "the table stayed locked";
    // The Del of the peer whose Send is running must still be blocked.
    EXPECT_FALSE(deleted.load()) << "Del returned while Send still ran";
    release.set_value();
    EXPECT_EQ(others.get(), ZOK_SUCCESS);
    loop.join();
    deleter.join();
    EXPECT_TRUE(deleted.load());
    // Only the single blocked probe was sent.
    EXPECT_EQ(peer.probeTimes.size(), 1u);
}

TEST_F(OffloadHeartbeat, DestructionLogsAndLeavesPeersAlone)
{
    Peer peer;
    size_t mark = TestLog::Get().Mark();
    {
        // The watcher is destroyed with the peer still added.
        Watcher<Peer> local(clock);
        uint32_t id = 0;
        local.Add(peer, id);
    }
    EXPECT_NE(TestLog::Get().Since(mark).find("watcher, ~OffloadHeartbeat"), std::string::npos);
    // Destruction calls no dead deal for peers still watched.
    EXPECT_EQ(peer.deadDeals, 0);
}

}  // namespace
}  // namespace Zok::Offload
