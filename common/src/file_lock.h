// Whole-file POSIX record locks on an existing lock file; they order
// processes, not the threads of one process.
#pragma once

#include <string>

namespace Zok {

class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens path read-write (no creation), close-on-exec: 0, or -4.
    int Init(const std::string& path);
    // Each waits until granted: 0, or -3.
    int LockRead();
    int LockWrite();
    int UnLock();

private:
    int LockSet(short type);

    int fd = -1;
};

}  // namespace Zok
