// The host link functions the runtime calls and the clock every wait of the
// runtime reads, each reached through one table so tests can put a scripted
// link or a hand-driven clock in place of the real ones.
#pragma once

#include "zok_clock.h"
#include "zok_link_host_if.h"

namespace Zok::Offload::Host {

struct HostLinkOps {
    int (*send)(int deviceId, int channelId, ZokLinkDataCtx& ctx);
    int (*read)(int deviceId, int channelId, ZokLinkDataCtx& ctx);
    int (*write)(int deviceId, int channelId, ZokLinkDataCtx& ctx);
    int (*channelCreate)(int deviceId);
    int (*channelDestroy)(int deviceId, int channelId);
};

// The host link's own functions.
constexpr HostLinkOps kRealHostLink{ZokLinkSend, ZokLinkRead, ZokLinkWrite, ZokLinkChannelCreate,
                                    ZokLinkChannelDestroy};

// The table in use; tests assign to it before the runtime sends anything.
HostLinkOps& HostLink();

// The clock in use: the machine's, unless SetHostClock gave another one.
Zok::Clock& HostClock();
void SetHostClock(Zok::Clock& clock);

}  // namespace Zok::Offload::Host
