#include "secret_wipe.h"

#include <cstdlib>

#include "zok_securec.h"

namespace Zok {

void WipeSecret(void* data, size_t length)
{
    if (data != nullptr && length > 0) {
        // memset_s may not be optimised away, unlike a memset before free.
        (void)memset_s(data, length, 0, length);
    }
}

void WipeAndFree(void* block, size_t length)
{
    WipeSecret(block, length);
    free(block);
}

}  // namespace Zok
