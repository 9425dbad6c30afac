// Keeps other processes out of the open key store across several key-library
// calls: encrypting a file and writing it, or a whole rotation, so that no
// rotation elsewhere removes a key between them.
#pragma once

#include <memory>

namespace Zok {

class StoreFileLock;

// Holds the open store's lock file for the object's life. Holds nest with
// each other and with the library's own calls, and the threads of a process
// share the lock. Does nothing while no store is open (every store call then
// fails anyway). Not to be held while the store is opened: the library locks
// the file anew then.
class KeyStoreLock {
public:
    KeyStoreLock();
    ~KeyStoreLock();
    KeyStoreLock(const KeyStoreLock&) = delete;
    KeyStoreLock& operator=(const KeyStoreLock&) = delete;

private:
    std::shared_ptr<StoreFileLock> held;
};

}  // namespace Zok
