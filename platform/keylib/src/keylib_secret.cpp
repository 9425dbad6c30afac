/*
 * Wipes a buffer through OpenSSL's cleanse and does nothing for a null pointer or a zero length.
 */
#include "keylib_secret.h"

#include <openssl/crypto.h>

namespace Keylib {

void Wipe(void* data, size_t length)
{
    if (data != nullptr && length > 0) {
        OPENSSL_cleanse(data, length);
    }
}

}  // namespace Keylib
