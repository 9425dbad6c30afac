#include "link_comm_version.h"

#include <array>

#include "link_comm_socket.h"

namespace Zok::Offload::Socket {
namespace {

using VersionBytes = std::array<uint8_t, kLinkVersionRecordSize>;

VersionBytes BuildVersion()
{
    VersionBytes bytes{};
    bytes[0] = kLinkVersionMinor;
    bytes[1] = kLinkVersionMajor;
    // Bytes 4..5: link patch; the offload fields stay 0 for the user to fill.
    LinkStoreU16(bytes.data() + 4, kLinkVersionPatch);
    return bytes;
}

const VersionBytes& VersionRecordBytes()
{
    static const VersionBytes record = BuildVersion();
    return record;
}

}  // namespace

uint8_t GetLinkMajorVersion()
{
    return VersionRecordBytes()[1];
}

}  // namespace Zok::Offload::Socket

const void* ZokLinkGetVersion()
{
    return Zok::Offload::Socket::VersionRecordBytes().data();
}
