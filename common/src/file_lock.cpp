/*
 * Holds a descriptor to an existing file and takes or releases whole-file POSIX record locks on it
 * through fcntl. Init must succeed first; every lock call uses the descriptor it opened, and the
 * destructor closes it.
 */
#include "file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zok_common_interface.h"

namespace Zok {

namespace {
// Init returns kOpenFailed; every lock call returns kLockFailed.
constexpr int kOpenFailed = -4;
constexpr int kLockFailed = -3;
}  // namespace

FileLock::~FileLock()
{
    // If close-on-exec fails, Init leaves fd open, so it is still closed here.
    if (fd != -1) {
        close(fd);
    }
}

int FileLock::Init(const std::string& path)
{
    fd = open(path.c_str(), O_RDWR);
    if (fd == -1) {
        // errno is saved before logging, which may overwrite it.
        int err = errno;
        ZOK_LOG_ERROR << "init lock failed: error info:" << Common::StringErrno(err);
        return kOpenFailed;
    }
    if (!ZokCommonSetFdCloexec(fd)) {
        int err = errno;
        ZOK_LOG_ERROR << "set lock fd failed: error info:" << Common::StringErrno(err);
        return kOpenFailed;
    }
    return 0;
}

int FileLock::LockSet(short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // Zero length from offset 0 covers the whole file, even as it grows.
    lock.l_len = 0;
    int ret;
    do {
        ret = fcntl(fd, F_SETLKW, &lock);
    } while (ret == -1 && errno == EINTR);
    if (ret == -1) {
        int err = errno;
        ZOK_LOG_ERROR << "lock set failed, lock type:" << type << ", error info:" << Common::StringErrno(err);
        return kLockFailed;
    }
    return 0;
}

int FileLock::LockRead()
{
    int ret = LockSet(F_RDLCK);
    if (ret != 0) {
        ZOK_LOG_ERROR << "set read lock failed";
    }
    return ret;
}

int FileLock::LockWrite()
{
    int ret = LockSet(F_WRLCK);
    if (ret != 0) {
        ZOK_LOG_ERROR << "set write lock failed";
    }
    return ret;
}

int FileLock::UnLock()
{
    int ret = LockSet(F_UNLCK);
    if (ret != 0) {
        ZOK_LOG_ERROR << "set unlock failed";
    }
    return ret;
}

}  // namespace Zok
