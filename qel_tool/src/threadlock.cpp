// Locks for the key-management library: plain mutexes between the threads
// of this process, and flock on a lock file beside the key store between
// processes, so a daemon and its executors rotating keys at the same moment
// never write over each other's keys.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

#include "cannonical_open.h"
#include "qlt_callbacks.h"
#include "zok_util.h"
#include "zok_log.h"

namespace Zok {
namespace {

// The lock file holds nothing; only its owner needs to open it.
constexpr unsigned kLockFileMode = 0600;
constexpr int kSuccess = 1;
constexpr int kFailure = 0;

}  // namespace

int QltCallbackCreateThreadLock(void** lock)
{
    if (lock == nullptr) {
        ZOK_LOG_ERROR << "phMutex is NULL";
        return kFailure;
    }
    if (*lock != nullptr) {
        ZOK_LOG_ERROR << "phMutex already exist";
        return kFailure;
    }
    auto* mutex = static_cast<pthread_mutex_t*>(QltAllocZero(sizeof(pthread_mutex_t)));
    if (mutex == nullptr) {
        ZOK_LOG_ERROR << "alloc qel thread lock failure";
        return kFailure;
    }
    int rc = pthread_mutex_init(mutex, nullptr);
    if (rc != 0) {
        ZOK_LOG_ERROR << "init qel thread lock failure, error " << rc;
        free(mutex);
        return kFailure;
    }
    *lock = mutex;
    return kSuccess;
}

void QltCallbackDestroyThreadLock(void* lock)
{
    if (lock != nullptr) {
        pthread_mutex_destroy(static_cast<pthread_mutex_t*>(lock));
        free(lock);
    }
}

void QltCallbackThreadLock(void* lock)
{
    if (lock == nullptr) {
        ZOK_LOG_ERROR << "phMutex is NULL";
        return;
    }
    int rc = pthread_mutex_lock(static_cast<pthread_mutex_t*>(lock));
    if (rc != 0) {
        ZOK_LOG_ERROR << "Failed to lock mutex, error " << rc;
    }
}

void QltCallbackThreadUnlock(void* lock)
{
    if (lock == nullptr) {
        ZOK_LOG_ERROR << "phMutex is NULL";
        return;
    }
    int rc = pthread_mutex_unlock(static_cast<pthread_mutex_t*>(lock));
    if (rc != 0) {
        ZOK_LOG_ERROR << "Failed to unlock mutex, error " << rc;
    }
}

int QltCallbackCreateProcLock(void** lock, const char* lockPath)
{
    if (lock == nullptr || *lock != nullptr || lockPath == nullptr) {
        ZOK_LOG_ERROR << "invalid process lock request";
        return kFailure;
    }
    int fd = CannonicalOpen(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
    if (fd == -1) {
        return kFailure;
    }
    auto* cell = static_cast<int*>(QltAllocZero(sizeof(int)));
    if (cell == nullptr) {
        ZOK_LOG_ERROR << "alloc qel process lock failure";
        close(fd);
        return kFailure;
    }
    *cell = fd;
    *lock = cell;
    return kSuccess;
}

void QltCallbackDestroyProcLock(void* lock)
{
    if (lock != nullptr) {
        close(*static_cast<int*>(lock));
        free(lock);
    }
}

int QltCallbackProcLock(void* lock)
{
    if (lock == nullptr) {
        ZOK_LOG_ERROR << "process lock is NULL";
        return kFailure;
    }
    return Utils::FileWLock(*static_cast<int*>(lock)) == 0 ? kSuccess : kFailure;
}

int QltCallbackProcUnlock(void* lock)
{
    if (lock == nullptr) {
        ZOK_LOG_ERROR << "process lock is NULL";
        return kFailure;
    }
    Utils::FileUnLock(*static_cast<int*>(lock));
    return kSuccess;
}

}  // namespace Zok
