// Offload operations in link frames, for tests that play a host on a raw
// link connection to zok_daemon and its executors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link_comm_socket.h"
#include "link_test_client.h"
#include "offload_op_data.h"
#include "offload_op_message.h"

namespace DaemonTest {

// An offload operation in a link frame: the 8-byte header, then the record.
template <typename Record>
std::vector<uint8_t> OpFrame(uint64_t ctx, uint32_t type, const Record& record)
{
    const uint32_t header[2] = {type, 1};
    std::string payload(reinterpret_cast<const char*>(header), sizeof(header));
    payload.append(reinterpret_cast<const char*>(&record), sizeof(record));
    return ZokTest::RequestFrame(Zok::Offload::Socket::Pio, Zok::Offload::Socket::kLinkMsgPayloadLen, ctx, payload);
}

// InitDevice for a granted queue, as the host runtime sends it on channel 0.
inline std::vector<uint8_t> InitDeviceFrame(uint32_t queue, uint32_t tag, const std::string& app)
{
    Zok::Offload::OffloadOpInitDeviceData record{};
    record.version = Zok::Offload::VersionRecord{3, 1, 3, 1, 0, 0};
    record.queueId = queue;
    record.tag = tag;
    app.copy(record.appName, sizeof(record.appName) - 1);
    return OpFrame(2, Zok::Offload::OFFLOAD_OP_INIT_DEVICE, record);
}

}  // namespace DaemonTest
