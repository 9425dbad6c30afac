// The services the key-management library takes from its host process: memory,
// files, locks, logging, notifications, entropy and time. The process fills a
// table and registers it with PelkRegFuncEx; the library keeps a copy and
// reaches the outside world only through it.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// File open modes of the fopen slot. None of them truncates or appends.
enum QltFileMode {
    QLT_FILE_READ = 0,        // read only
    QLT_FILE_WRITE = 1,       // write only, created when missing
    QLT_FILE_READ_WRITE = 2,  // read and write, created when missing
};

// Origins of the fseek slot.
enum QltSeekOrigin {
    QLT_SEEK_SET = 0,
    QLT_SEEK_CUR = 1,
    QLT_SEEK_END = 2,
};

// Levels of the log slot. Level 0 is chatter the process may drop.
enum QltLogLevel {
    QLT_LOG_TRACE = 0,
    QLT_LOG_WARNING = 1,
    QLT_LOG_ERROR = 2,
};

// One function pointer per slot, in slot order; unused slots stay null.
typedef struct QltCallbackTable {
    void* (*mallocFn)(size_t size);                                      // 0
    void (*freeFn)(void* block);                                         // 1
    int (*memcmpFn)(const void* a, const void* b, size_t n);             // 2
    // File handles are opaque to the library.
    void* (*fopenFn)(const char* path, int mode);                        // 3
    int (*fcloseFn)(void* file);                                         // 4
    // True only when exactly count bytes moved.
    bool (*freadFn)(void* buffer, size_t count, void* file);             // 5
    bool (*fwriteFn)(const void* buffer, size_t count, void* file);      // 6
    int (*fsyncFn)(void* file);                                          // 7
    int (*fremoveFn)(const char* path);                                  // 8
    long (*ftellFn)(void* file);                                         // 9
    long (*fseekFn)(void* file, long offset, int origin);                // 10
    int (*feofFn)(void* file, int* atEnd);                               // 11
    int (*ferrnoFn)(void);                                               // 12
    bool (*fexistFn)(const char* path);                                  // 13
    // Locks between the threads of one process; create gives 1 on success.
    int (*createThreadLock)(void** lock);                                // 14
    void (*destroyThreadLock)(void* lock);                               // 15
    void (*threadLock)(void* lock);                                      // 16
    void (*threadUnlock)(void* lock);                                    // 17
    // Locks between processes that share a key store, keyed by a lock file
    // beside it. Every one gives 1 on success, 0 on failure: the library
    // refuses to touch the store without the lock.
    int (*createProcLock)(void** lock, const char* lockPath);            // 18
    void (*destroyProcLock)(void* lock);                                 // 19
    int (*procLock)(void* lock);                                         // 20
    int (*procUnlock)(void* lock);                                       // 21
    void (*writeLog)(int level, const char* module, const char* function,
                     unsigned line, const char* text);                   // 22
    void (*notify)(unsigned code, const void* data);                     // 23
    void (*doEvents)(void);                                              // 24
    // Not used: randomness comes from the entropy slot.
    void* getRandom;                                                     // 25
    // Gives a buffer of length fresh bytes that belongs to the library
    // until it hands it back through cleanupEntropy.
    bool (*getEntropy)(unsigned char** out, size_t length);              // 26
    void (*cleanupEntropy)(unsigned char* buffer, size_t length);        // 27
    bool (*gmTime)(const time_t* when, struct tm* out);                  // 28
    // Replaces the file at to by the file at from in one step and makes the
    // change durable; 0 on success. Key-store files are written beside their
    // place and renamed over it, so a torn write never replaces a good file.
    int (*frename)(const char* from, const char* to);                    // 29
    void* reserved[11];                                                  // 30..40
} QltCallbackTable;

#ifdef __cplusplus
}
static_assert(sizeof(QltCallbackTable) == 41 * sizeof(void*), "the table has 41 slots");
#endif
