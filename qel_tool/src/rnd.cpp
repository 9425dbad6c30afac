// Entropy for the key-management library, read from /dev/random.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "qlt_callbacks.h"
#include "secret_wipe.h"
#include "zok_log.h"
#include "zok_securec.h"

namespace Zok {
namespace {

// Largest request the library may make at once.
constexpr size_t kMaxEntropyLength = 1024;
constexpr const char* kRandomDevice = "/dev/random";
constexpr const char* kWakeupThresholdFile = "/proc/sys/kernel/random/read_wakeup_threshold";
constexpr const char* kEntropyAvailFile = "/proc/sys/kernel/random/entropy_avail";
// At most 31 bytes are read, so the last byte stays zero and sscanf_s always sees a terminated
// string.
constexpr size_t kProcTextSize = 32;

// Deleter for unique_ptr, so the random device stream is closed on every return from
// QltCallbackGetEntropy.
struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

// Warns when the kernel reports less entropy than its own wake-up threshold;
// the caller reads anyway.
void QltGetRandomNumbers()
{
    int threshold = -1;
    int available = -1;
    // The warning needs both files to be read. For example, a threshold of 64 and 20 available
    // gives a warning; if either read fails, nothing is logged.
    if (QltReadProcInt(kWakeupThresholdFile, &threshold) && QltReadProcInt(kEntropyAvailFile, &available) &&
        available < threshold) {
        ZOK_LOG_WARN << "entropy may not enough, entropy_avil=" << available
                     << ", read_wakeup_threshold=" << threshold;
    }
}

}  // namespace

bool QltReadProcInt(const char* path, int* value)
{
    char resolved[PATH_MAX + 1] = {0};
    // realpath resolves the path before open, so a missing file fails here.
    if (path == nullptr || value == nullptr || realpath(path, resolved) == nullptr) {
        return false;
    }
    int fd = open(resolved, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[kProcTextSize] = {0};
    // One read is enough for these short proc files. An empty file gives n == 0 and an empty
    // string.
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n < 0) {
        return false;
    }
    // An empty string gives -1 from sscanf_s, so an empty file reads as false.
    return sscanf_s(text, "%d", value) != -1;
}

bool QltCallbackGetEntropy(unsigned char** out, size_t length)
{
    // Only requests of 1 to kMaxEntropyLength bytes are served.
    if (out == nullptr || length == 0 || length > kMaxEntropyLength) {
        return false;
    }
    auto* buffer = static_cast<unsigned char*>(QltAllocZero(length));
    *out = buffer;
    if (buffer == nullptr) {
        return false;
    }
    QltGetRandomNumbers();
    // The "e" in the mode is glibc's close-on-exec flag.
    std::unique_ptr<FILE, FileCloser> device(fopen(kRandomDevice, "rbe"));
    // A short read counts as failure. The buffer is then wiped and freed, so no partial random
    // bytes stay in memory and *out ends null.
    if (device != nullptr && fread(buffer, 1, length, device.get()) == length) {
        return true;
    }
    WipeAndFree(buffer, length);
    *out = nullptr;
    return false;
}

// Counterpart of QltCallbackGetEntropy; length must be the size that was requested there, so the
// whole buffer is wiped.
void QltCallbackCleanupEntropy(unsigned char* buffer, size_t length)
{
    if (buffer != nullptr) {
        WipeAndFree(buffer, length);
    }
}

}  // namespace Zok
