// The pipeline: the one worker thread of the host runtime. Each pass moves
// every stream of every context at most one step, then runs the heartbeat
// watch over the contexts and the scheduled certificate checks. Between
// passes the thread sleeps until new work or a completion wakes it, or until
// the next probe, retry or check falls due.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "offload_context_table.h"
#include "offload_heartbeat_loop_manager.h"

namespace Zok::Offload::Host {

// What a pass did, and the earliest time an operation refused by a full link
// is to be offered again (host clock, ns; 0 for none).
struct PassReport {
    uint32_t steps = 0;
    int64_t nextRetryNs = 0;
};

// The pipeline's wake-up for new work and completions. Every stream and every
// queued operation shares it, so a completion the link delivers while the
// process exits (the pipeline already gone, its contexts not yet) finds it.
struct PipelineWake final : public OpDoneListener {
    void OnOpDone() override;

    std::mutex lock;
    std::condition_variable woken;
    bool requested = false;
};

class OffloadPipeline : public OffloadHeartbeatLoopManager<OffloadContext> {
public:
    static OffloadPipeline& GetInstance();

    OffloadPipeline(OffloadContextTable& contexts, Zok::Clock& clock);
    ~OffloadPipeline() override;

    // Schedules the host certificate checks and starts the thread "pipeline":
    // 0, or the scheduling's status (no thread then).
    ZokOffloadStatus PipelineCreate();
    // Stops and joins the thread.
    void PipelineDestroy();
    int MainLoop();
    // One pass over every context.
    PassReport RunPass();
    // The time (host clock, ns) the loop must run again when nothing wakes
    // it; 0 when only new work can give it something to do.
    int64_t NextDueNs(const PassReport& report);

    // New work or a completion: the loop runs a pass.
    void Wake() { wake->OnOpDone(); }
    // What the streams tell of new work and completions.
    DoneListenerPtr Listener() const { return wake; }

    // Puts a context under the heartbeat watch, heard from now.
    void Watch(OffloadContext& context);
    // Takes it out again: 0, or 1006 when it was not watched.
    ZokOffloadStatus Unwatch(OffloadContext& context);

    // The probe: Heartbeat on the context's default stream.
    ZokOffloadStatus Send(OffloadContext& context) override;
    // A dead context is marked lost.
    ZokOffloadStatus TargetDeadDeal(OffloadContext& context) override;

private:
    void WaitForWork(int64_t dueNs);

    std::atomic<bool> stop{false};
    std::unique_ptr<std::thread> worker;
    OffloadContextTable& contexts;
    const std::shared_ptr<PipelineWake> wake = std::make_shared<PipelineWake>();
};

}  // namespace Zok::Offload::Host
