// memcpy_s that also accepts an empty copy: an empty name or a message with
// no data is valid, and the bounds-checked copy refuses a count of 0.
#pragma once

#include <cstddef>

#include "zok_securec.h"

namespace Zok::Offload {

inline int BoundedCopy(void* dest, size_t destMax, const void* src, size_t count)
{
    return count == 0 ? EOK : memcpy_s(dest, destMax, src, count);
}

}  // namespace Zok::Offload
