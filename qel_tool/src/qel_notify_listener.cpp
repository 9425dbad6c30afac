/*
 * Holds the process's single notification listener in an atomic, so any thread may set or read it.
 */
#include "qel_notify_listener.h"

#include <atomic>

namespace Zok {
namespace {

std::atomic<QelNotifyListener> g_listener{nullptr};

}  // namespace

void SetQelNotifyListener(QelNotifyListener listener)
{
    g_listener.store(listener);
}

QelNotifyListener GetQelNotifyListener()
{
    return g_listener.load();
}

}  // namespace Zok
