// The link library's version record, as this core needs it. Exported by both
// link libraries; a process gets it from whichever one it links. Declared here
// rather than taken from a link header so the core builds without a link.
#pragma once

// Points to the process's 8-byte link version record: byte 0 link minor,
// byte 1 link major, bytes 4..5 link patch; the other bytes zero.
const void* ZokLinkGetVersion();
