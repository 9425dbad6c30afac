// File access for the key-management library. A file handle is a heap cell
// holding the descriptor; the library never looks inside.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "zok_file_replace.h"
#include "cannonical_open.h"
#include "qlt_callbacks.h"
#include "zok_common_utils.h"
#include "zok_log.h"

namespace Zok {
namespace {

// Key-store files are readable by their owner only.
constexpr unsigned kStoreFileMode = 0600;
constexpr unsigned kPathBufferSize = 4096;

// A handle is the heap cell QltCallbackFopen allocated, and it holds the descriptor.
int Fd(void* file)
{
    return *static_cast<int*>(file);
}

// The descriptors are not handed on to programs the process starts.
constexpr int kOpenFlags[] = {
    O_RDONLY | O_CLOEXEC,
    O_WRONLY | O_CREAT | O_CLOEXEC,
    O_RDWR | O_CREAT | O_CLOEXEC,
};

// One read or write of count bytes, repeated while a signal interrupts it.
ssize_t Transfer(bool writing, void* buffer, size_t count, int fd)
{
    // Makes a single call only, so a short count is returned as it is. The callers below treat it
    // as failure.
    ssize_t n;
    do {
        n = writing ? write(fd, buffer, count) : read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

void* QltCallbackFopen(const char* path, int mode)
{
    // The mode is used as an index into kOpenFlags, so anything outside the library's read to
    // read-write range is refused first.
    if (path == nullptr || mode < QLT_FILE_READ || mode > QLT_FILE_READ_WRITE) {
        return nullptr;
    }
    // The 0600 mode takes effect only when open creates the file.
    int fd = CannonicalOpen(path, kOpenFlags[mode], kStoreFileMode);
    if (fd == -1) {
        return nullptr;
    }
    auto* cell = static_cast<int*>(QltAllocZero(sizeof(int)));
    if (cell == nullptr) {
        // Closing here keeps a failed allocation from leaking the descriptor.
        close(fd);
        return nullptr;
    }
    *cell = fd;
    return cell;
}

int QltCallbackFclose(void* file)
{
    if (file == nullptr) {
        return -1;
    }
    int rc = close(Fd(file));
    // The cell is freed even when close fails, and close's result is returned.
    free(file);
    return rc;
}

bool QltCallbackFread(void* buffer, size_t count, void* file)
{
    if (buffer == nullptr || file == nullptr) {
        return false;
    }
    ssize_t n = Transfer(false, buffer, count, Fd(file));
    if (n < 0) {
        ZOK_LOG_ERROR << "read error in callback " << errno;
        return false;
    }
    // A short transfer counts as failure. For example, asking for 100 bytes and getting 60 returns
    // false.
    return static_cast<size_t>(n) == count;
}

bool QltCallbackFwrite(const void* buffer, size_t count, void* file)
{
    if (buffer == nullptr || file == nullptr) {
        return false;
    }
    ssize_t n = Transfer(true, const_cast<void*>(buffer), count, Fd(file));
    if (n < 0) {
        ZOK_LOG_ERROR << "write error in callback " << errno;
        return false;
    }
    return static_cast<size_t>(n) == count;
}

int QltCallbackFsync(void* file)
{
    return file == nullptr ? -1 : fsync(Fd(file));
}

int QltCallbackFremove(const char* path)
{
    return path == nullptr ? -1 : remove(path);
}

long QltCallbackFtell(void* file)
{
    // The current offset is read with lseek, because the handle holds a descriptor, not a stream.
    return file == nullptr ? -1 : static_cast<long>(lseek(Fd(file), 0, SEEK_CUR));
}

long QltCallbackFseek(void* file, long offset, int origin)
{
    // The origin indexes this table, so the library's codes in order map to SEEK_SET, SEEK_CUR and
    // SEEK_END.
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (file == nullptr || origin < QLT_SEEK_SET || origin > QLT_SEEK_END) {
        return -1;
    }
    return static_cast<long>(lseek(Fd(file), offset, kWhence[origin]));
}

int QltCallbackFeof(void* file, int* atEnd)
{
    if (file == nullptr || atEnd == nullptr) {
        return -1;
    }
    int fd = Fd(file);
    // End of file is found by seeking to the end and back to the saved offset. If the offset is 10
    // and the end is 10, atEnd becomes 1.
    off_t here = lseek(fd, 0, SEEK_CUR);
    off_t end = here < 0 ? -1 : lseek(fd, 0, SEEK_END);
    if (here < 0 || end < 0 || lseek(fd, here, SEEK_SET) != here) {
        return -1;
    }
    *atEnd = end == here ? 1 : 0;
    return 0;
}

int QltCallbackFerrno()
{
    // Reports errno as left by the last failing call on this thread.
    return errno;
}

bool QltCallbackFexist(const char* path)
{
    return access(path, F_OK) == 0;
}

int QltCallbackFrename(const char* from, const char* to)
{
    char source[kPathBufferSize] = {0};
    char target[kPathBufferSize] = {0};
    // Both names are made canonical before the rename, like the paths given to open.
    if (from == nullptr || to == nullptr || CannonicalPath(from, source, sizeof(source)) == nullptr ||
        CannonicalPath(to, target, sizeof(target)) == nullptr) {
        return -1;
    }
    if (!RenameDurably(source, target)) {
        // errno is saved before logging, which may change it, and restored so QltCallbackFerrno
        // reports the rename's error.
        int err = errno;
        ZOK_LOG_ERROR << "rename error in callback " << Common::StringErrno(err);
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace Zok
