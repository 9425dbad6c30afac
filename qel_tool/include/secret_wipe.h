// The one way key management clears pass phrases, keys and decrypted text
// before their memory is reused or given back.
#pragma once

#include <cstddef>

namespace Zok {

// Overwrites length bytes at data with zeros in a way the compiler keeps;
// a null pointer or zero length does nothing.
void WipeSecret(void* data, size_t length);

// WipeSecret over length bytes, then free; a null block is ignored.
void WipeAndFree(void* block, size_t length);

}  // namespace Zok
