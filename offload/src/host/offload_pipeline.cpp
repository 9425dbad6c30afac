#include "offload_pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "host_link.h"
#include "zok_log.h"

namespace Zok::Offload::Host {

namespace {

const char kPipelineName[] = "pipeline";
constexpr int64_t kOneMsNs = 1000000;
constexpr int64_t kOneSecondNs = 1000000000;
// The heartbeat pass runs at most this often.
constexpr int64_t kHeartbeatPassGap = 100 * kOneMsNs;

// The earlier of two due times, 0 meaning none.
int64_t Earlier(int64_t a, int64_t b)
{
    if (a == 0) {
        return b;
    }
    return b == 0 ? a : std::min(a, b);
}

}  // namespace

OffloadPipeline& OffloadPipeline::GetInstance()
{
    static OffloadPipeline pipeline(OffloadContextTable::GetInstance(), HostClock());
    return pipeline;
}

OffloadPipeline::OffloadPipeline(OffloadContextTable& contexts, Zok::Clock& clock)
    : OffloadHeartbeatLoopManager<OffloadContext>(kPipelineName, kHeartbeatSilenceLimitS, kHeartbeatProbeLimit,
                                                  kHeartbeatProbeIntervalS, clock),
      contexts(contexts)
{
    // Made first so it outlives the pipeline and the contexts, whose late
    // completions still erase descriptors from it.
    (void)OffloadFailedOperationMap::GetInstance();
}

OffloadPipeline::~OffloadPipeline()
{
    ZOK_LOG_DEBUG << "start ~OffloadPipeline()";
    PipelineDestroy();
}

ZokOffloadStatus OffloadPipeline::PipelineCreate()
{
    ZokOffloadStatus res = TLSScheduledCheck(*this, CERT_CHECK_HOST);
    if (res != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to scheduled check for host, res: " << res;
        return res;
    }
    worker = std::make_unique<std::thread>([this] { MainLoop(); });
    pthread_setname_np(worker->native_handle(), kPipelineName);
    ZOK_LOG_DEBUG << "The pipeline is created, thread id is " << worker->get_id();
    return ZOK_SUCCESS;
}

void OffloadPipeline::PipelineDestroy()
{
    if (worker == nullptr) {
        return;
    }
    ZOK_LOG_DEBUG << "The pipeline will be destroyed, thread id is " << worker->get_id();
    stop.store(true);
    Wake();
    worker->join();
    worker.reset();
    // Parked descriptors stay: the contexts, destroyed after the pipeline,
    // close their work queues, and the link then completes each request
    // still waiting, which frees its descriptor; the map frees the rest at
    // its own end.
}

int OffloadPipeline::MainLoop()
{
    ZOK_LOG_INFO << "The pipeline is initialized successfully. MainLoop starts!";
    while (!stop.load()) {
        PassReport report = RunPass();
        // A pass that moved something is followed by another at once.
        if (report.steps == 0) {
            WaitForWork(NextDueNs(report));
        }
    }
    return 0;
}

PassReport OffloadPipeline::RunPass()
{
    PassReport report;
    contexts.ForEach([this, &report](OffloadContext& context) {
        StreamStep step;
        (void)context.Streams().PerformWorkOp(step);
        if (step.heard) {
            Update(context.heartbeatId.load());
            // Read after Update, so it is never earlier than the watch's own record.
            context.lastHeardNs.store(NowNs());
        }
        report.steps += step.steps;
        report.nextRetryNs = Earlier(report.nextRetryNs, step.nextRetryNs);
    });
    if (report.steps > 0) {
        SetIdleFlag(false);
    }
    if (RunScheduledTasks(NowNs()) == ZOK_ERROR_TARGET_LOST) {
        CleanUpDeal();
        // The next pass ends the waits on the contexts just marked lost.
        ++report.steps;
    }
    return report;
}

int64_t OffloadPipeline::NextDueNs(const PassReport& report)
{
    int64_t now = NowNs();
    int64_t due = report.nextRetryNs;
    // A context is probed once silent past the limit, and again each probe interval.
    int64_t probeDue = 0;
    contexts.ForEach([&probeDue](OffloadContext& context) {
        if (context.IsLost()) {
            // Out of the watch for good: never probed again.
            return;
        }
        int64_t silentAt = context.lastHeardNs.load() + kHeartbeatSilenceLimitS * kOneSecondNs + kOneMsNs;
        int64_t nextProbeAt = context.lastProbeNs.load() + kHeartbeatProbeIntervalS * kOneSecondNs + kOneMsNs;
        probeDue = Earlier(probeDue, std::max(silentAt, nextProbeAt));
    });
    if (probeDue != 0) {
        due = Earlier(due, std::max(probeDue, now + kHeartbeatPassGap));
    }
    for (const ScheduledTask& task : GetScheduledTasks()) {
        due = Earlier(due, task.lastRun + static_cast<int64_t>(task.periodSeconds) * kOneSecondNs);
    }
    return due;
}

void OffloadPipeline::WaitForWork(int64_t dueNs)
{
    std::unique_lock<std::mutex> guard(wake->lock);
    auto woken = [this] { return wake->requested || stop.load(); };
    if (dueNs == 0) {
        wake->woken.wait(guard, woken);
    } else {
        int64_t left = dueNs - NowNs();
        if (left > 0) {
            wake->woken.wait_for(guard, std::chrono::nanoseconds(left), woken);
        }
    }
    wake->requested = false;
}

void PipelineWake::OnOpDone()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        requested = true;
    }
    woken.notify_one();
}

void OffloadPipeline::Watch(OffloadContext& context)
{
    int64_t now = NowNs();
    context.lastHeardNs.store(now);
    context.lastProbeNs.store(now);
    uint32_t heartbeatId = 0;
    Add(context, heartbeatId);
    context.heartbeatId.store(heartbeatId);
    Wake();
}

ZokOffloadStatus OffloadPipeline::Unwatch(OffloadContext& context)
{
    return Del(context.heartbeatId.exchange(0));
}

ZokOffloadStatus OffloadPipeline::Send(OffloadContext& context)
{
    ZokOffloadStatus res = context.SendHeartbeat();
    context.lastProbeNs.store(NowNs());
    return res;
}

ZokOffloadStatus OffloadPipeline::TargetDeadDeal(OffloadContext& context)
{
    context.MarkLost();
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload::Host
