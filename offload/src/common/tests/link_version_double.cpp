// Stand-in for the link library's version record in tests of the core: the
// link version 1.3.0 with the offload bytes zero, as the link gives it.
#include <cstdint>

#include "link_version.h"

const void* ZokLinkGetVersion()
{
    static const uint8_t record[8] = {3, 1, 0, 0, 0, 0, 0, 0};
    return record;
}
