// Little-endian fields of the key-store and cipher-block formats, the same on
// every machine.
#pragma once

#include <cstdint>

namespace Keylib {

template <typename T>
inline void PutLe(uint8_t* p, T value)
{
    for (unsigned i = 0; i < sizeof(T); ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

template <typename T>
inline T GetLe(const uint8_t* p)
{
    T value = 0;
    for (unsigned i = sizeof(T); i > 0; --i) {
        value = static_cast<T>((value << 8) | p[i - 1]);
    }
    return value;
}

}  // namespace Keylib
