// Memory, comparison and time for the key-management library, and the filler
// of its callback table.
#include <cstdlib>
#include <cstring>

#include "qlt_callbacks.h"
#include "zok_log.h"
#include "zok_securec.h"

namespace Zok {

// A zero size gives null instead of calling malloc(0). Otherwise the block is zeroed before it is
// returned.
void* QltAllocZero(size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    void* block = malloc(size);
    if (block != nullptr) {
        (void)memset_s(block, size, 0, size);
    }
    return block;
}

// Unlike QltAllocZero, this leaves the block's content as malloc gives it.
void* QltCallbackMalloc(size_t size)
{
    return malloc(size);
}

void QltCallbackFree(void* block)
{
    if (block != nullptr) {
        free(block);
    }
}

// A null buffer compares as unequal, returning 1, so a missing buffer never matches.
int QltCallbackMemcmp(const void* a, const void* b, size_t n)
{
    if (a == nullptr || b == nullptr) {
        ZOK_LOG_ERROR << "QltCallbackMemcmp buffA or buffB is nullptr";
        return 1;
    }
    return memcmp(a, b, n);
}

bool QltCallbackGmTime(const time_t* when, struct tm* out)
{
    // gmtime_r writes into the caller's struct, so concurrent calls do not share a result.
    return gmtime_r(when, out) != nullptr;
}

// Sets each slot of the library's table. The lock, entropy and rename functions come from outside
// this file.
void QltFillCallbacks(QltCallbackTable& table)
{
    table.mallocFn = QltCallbackMalloc;
    table.freeFn = QltCallbackFree;
    table.memcmpFn = QltCallbackMemcmp;
    table.fopenFn = QltCallbackFopen;
    table.fcloseFn = QltCallbackFclose;
    table.freadFn = QltCallbackFread;
    table.fwriteFn = QltCallbackFwrite;
    table.fsyncFn = QltCallbackFsync;
    table.fremoveFn = QltCallbackFremove;
    table.ftellFn = QltCallbackFtell;
    table.fseekFn = QltCallbackFseek;
    table.feofFn = QltCallbackFeof;
    table.ferrnoFn = QltCallbackFerrno;
    table.fexistFn = QltCallbackFexist;
    table.createThreadLock = QltCallbackCreateThreadLock;
    table.destroyThreadLock = QltCallbackDestroyThreadLock;
    table.threadLock = QltCallbackThreadLock;
    table.threadUnlock = QltCallbackThreadUnlock;
    table.createProcLock = QltCallbackCreateProcLock;
    table.destroyProcLock = QltCallbackDestroyProcLock;
    table.procLock = QltCallbackProcLock;
    table.procUnlock = QltCallbackProcUnlock;
    table.writeLog = QltCallbackWriteLog;
    table.notify = QltCallbackNotify;
    table.doEvents = QltCallbackDoEvents;
    // Randomness comes from the entropy slot.
    table.getRandom = nullptr;
    table.getEntropy = QltCallbackGetEntropy;
    table.cleanupEntropy = QltCallbackCleanupEntropy;
    table.gmTime = QltCallbackGmTime;
    table.frename = QltCallbackFrename;
}

}  // namespace Zok
