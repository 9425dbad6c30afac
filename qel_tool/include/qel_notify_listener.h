// A program's own use of the key library's notifications, besides the log
// lines the callbacks write for them.
#pragma once

namespace Zok {

// Called with the notification's code and data (the library's layout for the
// code), on the thread that called into the library, after the log lines.
using QelNotifyListener = void (*)(unsigned code, const void* data);

// Sets the one listener of the process; null removes it.
void SetQelNotifyListener(QelNotifyListener listener);
// The listener set, or null.
QelNotifyListener GetQelNotifyListener();

}  // namespace Zok
