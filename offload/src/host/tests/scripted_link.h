// A scripted host link for tests of the runtime's descriptors and streams: it
// records every send, read and write it is offered, answers each offer with
// the next scripted result (0 when the script is empty), and lets the test
// deliver the completions it holds, in any order. Installs itself, and a
// hand-driven clock, for the life of the object.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "host_link.h"

namespace HostTest {

// A clock the test moves by hand (sleeping on it moves it too), which also
// lets the test wait until some thread has read it: a waiter that has read
// the clock has fixed its deadline.
class HandClock final : public Zok::Clock {
public:
    TimePoint Now() const override
    {
        std::lock_guard<std::mutex> guard(lock);
        ++reads;
        readCv.notify_all();
        return TimePoint(now);
    }
    void SleepFor(Duration duration) override { Advance(duration); }
    void Advance(Duration duration)
    {
        std::lock_guard<std::mutex> guard(lock);
        now += duration;
    }
    size_t Reads() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return reads;
    }
    // Blocks until the clock has been read more than `count` times in all.
    void WaitForReadsBeyond(size_t count) const
    {
        std::unique_lock<std::mutex> guard(lock);
        readCv.wait(guard, [&] { return reads > count; });
    }

private:
    mutable std::mutex lock;
    mutable std::condition_variable readCv;
    mutable size_t reads = 0;
    Duration now = std::chrono::hours(1);
};

struct LinkRequest {
    enum Kind { SEND, READ, WRITE } kind;
    int deviceId;
    int channelId;
    // Send: a copy of the message bytes.
    std::vector<uint8_t> bytes;
    uint64_t hostAddr;
    uint64_t deviceAddr;
    int32_t len;
    ZokLinkCallBack callback;
    void* user;
};

class ScriptedLink {
public:
    // A link made while another is in place stands in for it until it ends.
    ScriptedLink()
        : saved(Zok::Offload::Host::HostLink()), savedClock(Zok::Offload::Host::HostClock()), previous(Current())
    {
        Current() = this;
        Zok::Offload::Host::HostLink() = Zok::Offload::Host::HostLinkOps{Send, Read, Write, Create, Destroy};
        Zok::Offload::Host::SetHostClock(clock);
    }
    ~ScriptedLink()
    {
        Zok::Offload::Host::HostLink() = saved;
        Zok::Offload::Host::SetHostClock(savedClock);
        Current() = previous;
    }
    ScriptedLink(const ScriptedLink&) = delete;
    ScriptedLink& operator=(const ScriptedLink&) = delete;

    // The next offers get these results, in order.
    void Script(std::vector<int> results)
    {
        std::lock_guard<std::mutex> guard(lock);
        script.insert(script.end(), results.begin(), results.end());
    }
    void ScriptRepeated(int result, size_t times) { Script(std::vector<int>(times, result)); }
    // Offers on one channel get these results first, in order.
    void ScriptChannel(int channelId, int result, size_t times)
    {
        std::lock_guard<std::mutex> guard(lock);
        channelScripts[channelId].insert(channelScripts[channelId].end(), times, result);
    }

    // Offers the link took, in the order they came.
    std::vector<LinkRequest> Taken()
    {
        std::lock_guard<std::mutex> guard(lock);
        return taken;
    }
    size_t Offers()
    {
        std::lock_guard<std::mutex> guard(lock);
        return offers;
    }
    // Waits until the link has taken `count` requests in all: false when
    // that takes longer than `limit`.
    bool WaitForTaken(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> guard(lock);
        return takenCv.wait_for(guard, limit, [&] { return taken.size() >= count; });
    }

    // Completes taken request `index` (a read first copies `fill` bytes to its host address).
    void Complete(size_t index, uint16_t status = 0, uint64_t result = 0, uint8_t fill = 0)
    {
        LinkRequest request;
        {
            std::lock_guard<std::mutex> guard(lock);
            request = taken.at(index);
        }
        if (request.kind == LinkRequest::READ && status == 0) {
            std::memset(reinterpret_cast<void*>(request.hostAddr), fill, static_cast<size_t>(request.len));
        }
        if (request.callback != nullptr) {
            request.callback(request.user, status, result);
        }
    }

    // channelCreate hands out 1, 2, ...
    std::atomic<int> nextQueueId{1};
    std::atomic<int> destroyed{0};
    HandClock clock;

private:
    static ScriptedLink*& Current()
    {
        static ScriptedLink* current = nullptr;
        return current;
    }

    int Offer(LinkRequest request)
    {
        std::lock_guard<std::mutex> guard(lock);
        ++offers;
        int result = 0;
        auto channel = channelScripts.find(request.channelId);
        if (channel != channelScripts.end() && !channel->second.empty()) {
            result = channel->second.front();
            channel->second.pop_front();
        } else if (!script.empty()) {
            result = script.front();
            script.pop_front();
        }
        if (result == 0) {
            taken.push_back(std::move(request));
            takenCv.notify_all();
        }
        return result;
    }

    static LinkRequest Make(LinkRequest::Kind kind, int deviceId, int channelId, const ZokLinkDataCtx& ctx)
    {
        return LinkRequest{kind, deviceId, channelId, {}, ctx.hostVAddr, ctx.deviceVAddr, ctx.len, ctx.callback,
                           ctx.ctx};
    }

    static int Send(int deviceId, int channelId, ZokLinkDataCtx& ctx)
    {
        LinkRequest request = Make(LinkRequest::SEND, deviceId, channelId, ctx);
        const auto* bytes = reinterpret_cast<const uint8_t*>(ctx.hostVAddr);
        request.bytes.assign(bytes, bytes + ctx.len);
        return Current()->Offer(std::move(request));
    }
    static int Read(int deviceId, int channelId, ZokLinkDataCtx& ctx)
    {
        return Current()->Offer(Make(LinkRequest::READ, deviceId, channelId, ctx));
    }
    static int Write(int deviceId, int channelId, ZokLinkDataCtx& ctx)
    {
        return Current()->Offer(Make(LinkRequest::WRITE, deviceId, channelId, ctx));
    }
    static int Create(int /* deviceId */) { return Current()->nextQueueId++; }
    static int Destroy(int /* deviceId */, int /* channelId */)
    {
        ++Current()->destroyed;
        return 0;
    }

    Zok::Offload::Host::HostLinkOps saved;
    Zok::Clock& savedClock;
    ScriptedLink* previous;
    std::mutex lock;
    std::deque<int> script;
    std::map<int, std::deque<int>> channelScripts;
    std::vector<LinkRequest> taken;
    std::condition_variable takenCv;
    size_t offers = 0;
};

}  // namespace HostTest
