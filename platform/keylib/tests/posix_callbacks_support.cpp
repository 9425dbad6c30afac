/*
 * Supplies the library with a callback table built on plain POSIX calls, plus hooks the tests use
 * to watch and disturb it. File handles and process locks are heap-held descriptors, thread locks
 * are pthread mutexes, and cross-process locking is flock on a lock file. Notifications from the
 * library are appended to one shared list under a mutex, and a flag makes the rename slot fail so
 * a store write can be broken on purpose. RegisterFresh clears both before registering, and
 * OpenStore opens a store made of two files.
 */
#include "posix_callbacks_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <pthread.h>

#include "qel_api.h"

namespace KeylibTest {
namespace {

std::atomic<bool> g_failRenames{false};
std::mutex g_notesMutex;

// A file or process-lock handle is a heap int holding the descriptor.
int Fd(void* file)
{
    return *static_cast<int*>(file);
}

void* Open(const char* path, int mode)
{
    // Mode 0 reads, 1 writes and 2 does both, the last two creating the file with owner-only
    // access; O_CLOEXEC keeps descriptors out of programs a test execs.
    static const int flags[] = {O_RDONLY, O_WRONLY | O_CREAT, O_RDWR | O_CREAT};
    if (path == nullptr || mode < 0 || mode > 2) {
        return nullptr;
    }
    int fd = open(path, flags[mode] | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    return new int(fd);
}

int Close(void* file)
{
    // The handle is freed even when close fails, so it cannot be used again.
    int rc = close(Fd(file));
    delete static_cast<int*>(file);
    return rc;
}

// Succeeds only when one call moves the whole count; a short read counts as failure, with no
// retry.
bool Read(void* buffer, size_t count, void* file)
{
    return read(Fd(file), buffer, count) == static_cast<ssize_t>(count);
}

bool Write(const void* buffer, size_t count, void* file)
{
    return write(Fd(file), buffer, count) == static_cast<ssize_t>(count);
}

long Seek(void* file, long offset, int origin)
{
    // Origins 0, 1 and 2 map to SEEK_SET, SEEK_CUR and SEEK_END; any other gives -1.
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    return origin < 0 || origin > 2 ? -1 : static_cast<long>(lseek(Fd(file), offset, whence[origin]));
}

int CreateThreadLock(void** lock)
{
    // Always reports success.
    auto* mutex = new pthread_mutex_t;
    pthread_mutex_init(mutex, nullptr);
    *lock = mutex;
    return 1;
}

void DestroyThreadLock(void* lock)
{
    pthread_mutex_destroy(static_cast<pthread_mutex_t*>(lock));
    delete static_cast<pthread_mutex_t*>(lock);
}

int CreateProcLock(void** lock, const char* path)
{
    // The descriptor is the handle that procLock and procUnlock pass to flock.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return 0;
    }
    *lock = new int(fd);
    return 1;
}

// Key changes carry a QelMkChangedNotify, a failed write carries nothing that is read, and every
// other code is read as carrying a file path; the data is copied out before the lock is taken.
void Notify(unsigned code, const void* data)
{
    Notification note{code, ""};
    if (code == PELK_QEL_NTF_MK_CHANGED) {
        const auto* change = static_cast<const QelMkChangedNotify*>(data);
        note.keyId = change->keyId;
        note.changeType = change->changeType;
    } else if (code != PELK_QEL_NTF_WRI_KEY_STORE_FAIL) {
        note.path = static_cast<const QelKeyFileNotify*>(data)->path;
    }
    std::lock_guard<std::mutex> guard(g_notesMutex);
    Notifications().push_back(note);
}

// The buffer comes from malloc and goes back through cleanupEntropy; the call succeeds only when
// /dev/urandom yields every requested byte.
bool GetEntropy(unsigned char** out, size_t length)
{
    *out = static_cast<unsigned char*>(malloc(length));
    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(reinterpret_cast<char*>(*out), static_cast<std::streamsize>(length));
    return static_cast<size_t>(random.gcount()) == length;
}

int Rename(const char* from, const char* to)
{
    // Fails before touching either file and sets errno, so the ferrnoFn slot reports EIO.
    if (g_failRenames) {
        errno = EIO;
        return -1;
    }
    return rename(from, to);
}

}  // namespace

QltCallbackTable PosixCallbacks()
{
    QltCallbackTable t{};
    t.mallocFn = malloc;
    t.freeFn = free;
    t.memcmpFn = memcmp;
    t.fopenFn = Open;
    t.fcloseFn = Close;
    t.freadFn = Read;
    t.fwriteFn = Write;
    t.fsyncFn = [](void* file) { return fsync(Fd(file)); };
    t.fremoveFn = [](const char* path) { return remove(path); };
    t.ftellFn = [](void* file) { return static_cast<long>(lseek(Fd(file), 0, SEEK_CUR)); };
    t.fseekFn = Seek;
    // Always answers -1 and ignores its arguments.
    t.feofFn = [](void*, int*) { return -1; };
    t.ferrnoFn = [] { return errno; };
    t.fexistFn = [](const char* path) { return access(path, F_OK) == 0; };
    t.createThreadLock = CreateThreadLock;
    t.destroyThreadLock = DestroyThreadLock;
    t.threadLock = [](void* lock) { pthread_mutex_lock(static_cast<pthread_mutex_t*>(lock)); };
    t.threadUnlock = [](void* lock) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(lock)); };
    t.createProcLock = CreateProcLock;
    t.destroyProcLock = [](void* lock) {
        close(Fd(lock));
        delete static_cast<int*>(lock);
    };
    // flock locks belong to the open file description, so processes exclude each other only when
    // each opened the lock file for itself.
    t.procLock = [](void* lock) { return flock(Fd(lock), LOCK_EX) == 0 ? 1 : 0; };
    t.procUnlock = [](void* lock) { return flock(Fd(lock), LOCK_UN) == 0 ? 1 : 0; };
    t.writeLog = [](int level, const char* module, const char* function, unsigned line, const char* text) {
        fprintf(stderr, "keylib[%d] %s %s:%u %s\n", level, module, function, line, text);
    };
    t.notify = Notify;
    t.getEntropy = GetEntropy;
    t.cleanupEntropy = [](unsigned char* buffer, size_t) { free(buffer); };
    t.gmTime = [](const time_t* when, struct tm* out) { return gmtime_r(when, out) != nullptr; };
    t.frename = Rename;
    return t;
}

std::vector<Notification>& Notifications()
{
    // Notify, Notified and Reset take g_notesMutex around it; a caller using the returned
    // reference directly does not.
    static std::vector<Notification> notes;
    return notes;
}

bool Notified(unsigned code)
{
    std::lock_guard<std::mutex> guard(g_notesMutex);
    for (const Notification& note : Notifications()) {
        if (note.code == code) {
            return true;
        }
    }
    return false;
}

void FailRenames(bool fail)
{
    g_failRenames = fail;
}

void Reset()
{
    std::lock_guard<std::mutex> guard(g_notesMutex);
    Notifications().clear();
    // Also clears the failing-rename flag, so a test that left it set cannot break the next one.
    g_failRenames = false;
}

unsigned RegisterFresh()
{
    Reset();
    QltCallbackTable table = PosixCallbacks();
    return PelkRegFuncEx(&table);
}

unsigned OpenStore(const std::string& first, const std::string& second)
{
    const char* files[] = {first.c_str(), second.c_str(), nullptr};
    return PelkInitializeEx(1, files, 0, nullptr);
}

}  // namespace KeylibTest
