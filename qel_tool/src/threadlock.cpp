// Locks for the key-management library: plain mutexes between the threads
// of this process, and flock on a lock file beside the key store between
// processes, so a daemon and its executors rotating keys at the same moment
// never write over each other's keys. The lock file's lock also serves
// KeyStoreLock, which holds it across several library calls.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "cannonical_open.h"
#include "qlt_callbacks.h"
#include "store_file_lock.h"
#include "zok_log.h"
#include "zok_unique_fd.h"

namespace Zok {
namespace {

// The lock file holds nothing; only its owner needs to open it.
constexpr unsigned kLockFileMode = 0600;
constexpr int kSuccess = 1;
constexpr int kFailure = 0;

using SharedFileLock = std::shared_ptr<StoreFileLock>;

SharedFileLock& Handle(void* lock)
{
    return *static_cast<SharedFileLock*>(lock);
}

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
    UniqueFd fd(CannonicalOpen(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode));
    if (!fd.Valid()) {
        return kFailure;
    }
    SharedFileLock* handle = nullptr;
    try {
        handle = new SharedFileLock(std::make_shared<StoreFileLock>(std::move(fd)));
    } catch (const std::bad_alloc&) {
        ZOK_LOG_ERROR << "alloc qel process lock failure";
        return kFailure;
    }
    SetOpenStoreLock(*handle);
    *lock = handle;
    return kSuccess;
}

void QltCallbackDestroyProcLock(void* lock)
{
    if (lock == nullptr) {
        return;
    }
    ForgetOpenStoreLock(Handle(lock));
    delete static_cast<SharedFileLock*>(lock);
}

int QltCallbackProcLock(void* lock)
{
    if (lock == nullptr) {
        ZOK_LOG_ERROR << "process lock is NULL";
        return kFailure;
    }
    return Handle(lock)->Lock() ? kSuccess : kFailure;
}

int QltCallbackProcUnlock(void* lock)
{
    if (lock == nullptr) {
        ZOK_LOG_ERROR << "process lock is NULL";
        return kFailure;
    }
    Handle(lock)->Unlock();
    return kSuccess;
}

}  // namespace Zok
