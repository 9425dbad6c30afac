// Opening files by a path whose directory part is made canonical first; the
// last component is kept as given, so the file need not exist yet.
#pragma once

#include <cstdio>

namespace Zok {

// Writes the canonical directory of path, "/", and its last component into
// out; out, or null (after an error line) on failure.
char* CannonicalPath(const char* path, char* out, unsigned outSize);

// fopen of the canonical path; null on failure.
FILE* CannonicalOpenFile(const char* path, const char* mode);

// open of the canonical path; -1 on failure.
int CannonicalOpen(const char* path, int flags, unsigned mode);

}  // namespace Zok
