/*
 * Shares one file lock on the open key store among the threads of a process. StoreFileLock counts
 * its holders, so the first Lock takes the file's write lock and the last Unlock releases it.
 * KeyStoreLock is a scoped holder of the lock SetOpenStoreLock last published.
 */
#include "key_store_lock.h"

#include <utility>

#include "store_file_lock.h"
#include "zok_util.h"

namespace Zok {
namespace {

std::mutex g_openStoreMutex;
// A holder keeps its lock alive after the library let go of it.
std::shared_ptr<StoreFileLock> g_openStoreLock;

}  // namespace

StoreFileLock::StoreFileLock(UniqueFd file) : fd(std::move(file)) {}

bool StoreFileLock::Lock()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (holders == 0 && Utils::FileWLock(fd.Get()) != 0) {
        return false;
    }
    ++holders;
    return true;
}

void StoreFileLock::Unlock()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (holders > 0 && --holders == 0) {
        Utils::FileUnLock(fd.Get());
    }
}

void SetOpenStoreLock(const std::shared_ptr<StoreFileLock>& lock)
{
    std::lock_guard<std::mutex> guard(g_openStoreMutex);
    g_openStoreLock = lock;
}

void ForgetOpenStoreLock(const std::shared_ptr<StoreFileLock>& lock)
{
    std::lock_guard<std::mutex> guard(g_openStoreMutex);
    if (g_openStoreLock == lock) {
        g_openStoreLock.reset();
    }
}

KeyStoreLock::KeyStoreLock()
{
    {
        std::lock_guard<std::mutex> guard(g_openStoreMutex);
        held = g_openStoreLock;
    }
    // With no published lock, or a failed Lock, this holder keeps nothing and its scope runs
    // unlocked.
    if (held != nullptr && !held->Lock()) {
        held.reset();
    }
}

KeyStoreLock::~KeyStoreLock()
{
    if (held != nullptr) {
        held->Unlock();
    }
}

}  // namespace Zok
