/*
 * Opens files by a path whose directory is resolved to its canonical absolute form while the last
 * component stays as given. CannonicalPath builds that path into the caller's buffer.
 * CannonicalOpenFile and CannonicalOpen build it into a 4096-byte stack buffer, then call fopen or
 * open, and return null or -1 on any failure.
 */
#include "cannonical_open.h"

#include <fcntl.h>
#include <libgen.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zok_log.h"
#include "zok_securec.h"

namespace Zok {
namespace {

// Large enough for any canonical path the kernel hands out.
constexpr unsigned kPathBufferSize = 4096;

// Releases the strdup and realpath results, so every early return below frees them.
struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

}  // namespace

char* CannonicalPath(const char* path, char* out, unsigned outSize)
{
    if (path == nullptr || out == nullptr || outSize == 0) {
        ZOK_LOG_ERROR << "Dup file path failed.";
        return nullptr;
    }
    // Two copies are needed because dirname and basename may modify the string they are given.
    CString dirCopy(strdup(path));
    CString nameCopy(strdup(path));
    if (dirCopy == nullptr || nameCopy == nullptr) {
        ZOK_LOG_ERROR << "Dup file path failed.";
        return nullptr;
    }
    const char* dir = dirname(dirCopy.get());
    if (dir == nullptr) {
        ZOK_LOG_ERROR << "Get file directory failed.";
        return nullptr;
    }
    const char* name = basename(nameCopy.get());
    if (name == nullptr) {
        ZOK_LOG_ERROR << "Get file name failed.";
        return nullptr;
    }
    // Only the directory must exist: a missing file still yields a path, but a missing directory
    // fails here.
    CString real(realpath(dir, nullptr));
    if (real == nullptr) {
        ZOK_LOG_ERROR << "Canonical file path failed.";
        return nullptr;
    }
    // For example, "keys/../store/a.ksf" has directory "keys/../store", which may resolve to
    // "/data/store", giving "/data/store/a.ksf".
    if (snprintf_s(out, outSize, outSize - 1, "%s/%s", real.get(), name) == -1) {
        ZOK_LOG_ERROR << "snprintf_s failed for " << name;
        return nullptr;
    }
    return out;
}

FILE* CannonicalOpenFile(const char* path, const char* mode)
{
    char buffer[kPathBufferSize] = {0};
    if (CannonicalPath(path, buffer, sizeof(buffer)) == nullptr) {
        return nullptr;
    }
    FILE* file = fopen(buffer, mode);
    if (file == nullptr) {
        ZOK_LOG_ERROR << "Open file failed";
    }
    return file;
}

int CannonicalOpen(const char* path, int flags, unsigned mode)
{
    char buffer[kPathBufferSize] = {0};
    if (CannonicalPath(path, buffer, sizeof(buffer)) == nullptr) {
        return -1;
    }
    int fd = open(buffer, flags, static_cast<mode_t>(mode));
    if (fd == -1) {
        ZOK_LOG_ERROR << "Open file failed";
    }
    return fd;
}

}  // namespace Zok
