// The callbacks libqel_tool registers with the key-management library, in
// table order, and the filler of the table. Internal to libqel_tool: the
// library reaches them only through the table.
#pragma once

#include <cstddef>
#include <ctime>

#include "qlt_callback_table.h"

#define QLT_INTERNAL __attribute__((visibility("hidden")))

namespace Zok {

// Writes slots 0 to 29; slot 25 stays null and slots 30 and up are untouched.
QLT_INTERNAL void QltFillCallbacks(QltCallbackTable& table);

// malloc of size bytes, zeroed; null for size 0 or when memory runs out.
QLT_INTERNAL void* QltAllocZero(size_t size);

// mem
QLT_INTERNAL void* QltCallbackMalloc(size_t size);
QLT_INTERNAL void QltCallbackFree(void* block);
QLT_INTERNAL int QltCallbackMemcmp(const void* a, const void* b, size_t n);
QLT_INTERNAL bool QltCallbackGmTime(const time_t* when, struct tm* out);

// fileops
QLT_INTERNAL void* QltCallbackFopen(const char* path, int mode);
QLT_INTERNAL int QltCallbackFclose(void* file);
QLT_INTERNAL bool QltCallbackFread(void* buffer, size_t count, void* file);
QLT_INTERNAL bool QltCallbackFwrite(const void* buffer, size_t count, void* file);
QLT_INTERNAL int QltCallbackFsync(void* file);
QLT_INTERNAL int QltCallbackFremove(const char* path);
QLT_INTERNAL long QltCallbackFtell(void* file);
QLT_INTERNAL long QltCallbackFseek(void* file, long offset, int origin);
QLT_INTERNAL int QltCallbackFeof(void* file, int* atEnd);
QLT_INTERNAL int QltCallbackFerrno();
QLT_INTERNAL bool QltCallbackFexist(const char* path);
QLT_INTERNAL int QltCallbackFrename(const char* from, const char* to);

// threadlock: locks between threads, and between processes through flock
// on a lock file.
QLT_INTERNAL int QltCallbackCreateThreadLock(void** lock);
QLT_INTERNAL void QltCallbackDestroyThreadLock(void* lock);
QLT_INTERNAL void QltCallbackThreadLock(void* lock);
QLT_INTERNAL void QltCallbackThreadUnlock(void* lock);
QLT_INTERNAL int QltCallbackCreateProcLock(void** lock, const char* lockPath);
QLT_INTERNAL void QltCallbackDestroyProcLock(void* lock);
QLT_INTERNAL int QltCallbackProcLock(void* lock);
QLT_INTERNAL int QltCallbackProcUnlock(void* lock);

// log
QLT_INTERNAL void QltCallbackWriteLog(int level, const char* module, const char* function, unsigned line,
                                      const char* text);
QLT_INTERNAL void QltCallbackNotify(unsigned code, const void* data);
QLT_INTERNAL void QltCallbackDoEvents();

// rnd
QLT_INTERNAL bool QltCallbackGetEntropy(unsigned char** out, size_t length);
QLT_INTERNAL void QltCallbackCleanupEntropy(unsigned char* buffer, size_t length);
// Reads one decimal integer from a small file such as those under /proc.
QLT_INTERNAL bool QltReadProcInt(const char* path, int* value);

}  // namespace Zok
