/*
 * Keeps the link table, which starts as a copy of the real functions, and an atomic clock pointer
 * that falls back to the system clock while unset.
 */
#include "host_link.h"

#include <atomic>

namespace Zok::Offload::Host {

namespace {
std::atomic<Zok::Clock*> g_clock{nullptr};
}  // namespace

HostLinkOps& HostLink()
{
    static HostLinkOps ops = kRealHostLink;
    return ops;
}

Zok::Clock& HostClock()
{
    Zok::Clock* clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : Zok::SystemClock();
}

void SetHostClock(Zok::Clock& clock)
{
    g_clock.store(&clock, std::memory_order_release);
}

}  // namespace Zok::Offload::Host
