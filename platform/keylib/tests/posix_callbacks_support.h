// A plain POSIX callback table for the library's own tests, with hooks to
// record notifications and to make writes fail.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qlt_callback_table.h"

namespace KeylibTest {

struct Notification {
    unsigned code;
    std::string path;     // codes that carry a file name
    unsigned keyId = 0;   // key changes
    int changeType = -1;  // key changes
};

QltCallbackTable PosixCallbacks();

// Notifications seen since the last Reset().
std::vector<Notification>& Notifications();
bool Notified(unsigned code);

// When set, the rename slot fails (and leaves both files alone).
void FailRenames(bool fail);

void Reset();

// Reset(), then registers PosixCallbacks(): the library's code.
unsigned RegisterFresh();

// Opens the store of the two files: the library's code.
unsigned OpenStore(const std::string& first, const std::string& second);

}  // namespace KeylibTest
