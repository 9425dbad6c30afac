// The bounds-checked memory and string functions (memcpy_s, memset_s,
// strcpy_s, sscanf_s, snprintf_s, ...). Every unit includes this header rather
// than the library's own, so the library can be swapped in one place.
//
// Backed by safeclib. Differences from the interface the code is written to:
//  - snprintf_s takes (dest, destMax, count, format, ...): count caps the
//    characters written; the wrapper maps it onto safeclib's call.
//  - error codes other than EOK (0) differ; callers only test for EOK.
//  - safeclib refuses copies larger than 256 MiB (RSIZE_MAX_MEM): copies that
//    may be larger go through Zok::BoundedCopy, which takes any size.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

extern "C" {
#include <safe_lib.h>
#include <safe_mem_lib.h>
#include <safe_str_lib.h>
}

#ifndef EOK
#define EOK 0
#endif

#undef snprintf_s
// Writes at most min(count, destMax - 1) characters; -1 on bad arguments or
// truncation, like the interface it stands in for.
inline int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
inline int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...)
{
    if (dest == nullptr || format == nullptr || destMax == 0) {
        return -1;
    }
    size_t limit = count < destMax ? count + 1 : destMax;
    va_list args;
    va_start(args, format);
    int written = vsnprintf(dest, limit, format, args);
    va_end(args);
    if (written < 0 || static_cast<size_t>(written) >= limit) {
        dest[0] = '\0';
        return -1;
    }
    return written;
}

namespace Zok {

// memcpy_s for buffers of any size: an empty copy is accepted (memcpy_s
// refuses a count of 0, while no data is valid for most callers), and a copy
// above safeclib's limit goes in pieces it takes, once the whole ranges have
// passed the checks memcpy_s makes (null pointers, room, overlap).
inline errno_t BoundedCopy(void* dest, size_t destMax, const void* src, size_t count)
{
    if (count == 0) {
        return EOK;
    }
    if (count <= RSIZE_MAX_MEM && destMax <= RSIZE_MAX_MEM) {
        return memcpy_s(dest, destMax, src, count);
    }
    if (dest == nullptr || src == nullptr) {
        return ESNULLP;
    }
    if (count > destMax) {
        return ESNOSPC;
    }
    auto* to = static_cast<char*>(dest);
    const auto* from = static_cast<const char*>(src);
    if (to < from + count && from < to + count) {
        return ESOVRLP;
    }
    for (size_t done = 0; done < count;) {
        size_t piece = std::min<size_t>(RSIZE_MAX_MEM, count - done);
        errno_t ret = memcpy_s(to + done, std::min<size_t>(RSIZE_MAX_MEM, destMax - done), from + done, piece);
        if (ret != EOK) {
            return ret;
        }
        done += piece;
    }
    return EOK;
}

}  // namespace Zok
