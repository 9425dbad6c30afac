// The lock file of the open key store, shared by the key library's calls
// (through the process-lock callbacks) and by KeyStoreLock.
#pragma once

#include <memory>
#include <mutex>

#include "zok_unique_fd.h"

namespace Zok {

// flock belongs to the open file, not to a thread, so nested holders of
// this process count instead of locking again: the file stays locked while
// any of them holds it.
class StoreFileLock {
public:
    explicit StoreFileLock(UniqueFd file);
    StoreFileLock(const StoreFileLock&) = delete;
    StoreFileLock& operator=(const StoreFileLock&) = delete;

    // Waits for other processes to let go; false (after an error line) when
    // the file cannot be locked.
    bool Lock();
    void Unlock();

private:
    std::mutex mutex;
    UniqueFd fd;
    unsigned holders = 0;
};

// The library opens one store at a time: its lock is the one KeyStoreLock
// takes until the library ends it.
void SetOpenStoreLock(const std::shared_ptr<StoreFileLock>& lock);
void ForgetOpenStoreLock(const std::shared_ptr<StoreFileLock>& lock);

}  // namespace Zok
