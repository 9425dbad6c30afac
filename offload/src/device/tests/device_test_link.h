// Both roles of the device link in the test process, started once per test
// program from a temporary configuration folder, which is also the working
// directory. The service log is the test log (debug level). Tests play the
// host with LinkTestClient: each work queue is a GetQueue on a fresh
// connection, and that connection is then the queue's data channel.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "link_comm_socket.h"
#include "link_test_client.h"
#include "link_test_data_frames.h"
#include "offload_op_message.h"
#include "offload_test_log.h"
#include "temp_dir.h"
#include "zok_common_config.h"
#include "zok_link_target_if.h"

namespace DeviceTest {

// Long enough for any answer a device gives at once.
constexpr int kWaitMs = 5000;

class TestLink {
public:
    static TestLink& Get()
    {
        static TestLink link;
        return link;
    }

    bool Started() const { return started; }

    // A granted work queue: its id, with `host` connected as its data channel.
    // -1 when the daemon role did not grant one.
    int OpenQueue(ZokTest::LinkTestClient& host)
    {
        ZokTest::LinkAnswer granted;
        if (!host.Connect(port) || !host.Send(ZokTest::GetQueueFrame(++ctx)) ||
            host.ReadAnswer(granted, kWaitMs) != ZokTest::LinkTestClient::Read::Answer || granted.status != 0) {
            return -1;
        }
        return static_cast<int>(granted.result);
    }

    const ZokTest::TempDir& Dir() const { return dir; }

private:
    TestLink()
    {
        OffloadTest::TestLog::Get();
        setenv("ZOK_CONFIG_PATH", dir.Path().c_str(), 1);
        port = ZokTest::FreePort();
        dir.Write("zok_offload.conf", "{\"listen_ip\": \"127.0.0.1\", \"communication_port\": " +
                                          std::to_string(port) +
                                          ", \"target_tls_switch\": 0, \"ip_white_list_switch\": 0}");
        // The process stays in the folder: the link logs to its working directory.
        started = chdir(dir.Path().c_str()) == 0 &&
                  Zok::ZokCommonConfigInit(
                      static_cast<Zok::ZokConfigReadMode>(Zok::CONFIG_READ_DAEMON | Zok::CONFIG_READ_EXECUTOR)) &&
                  ZokLinkInit() == 0 && ZokLinkTargetInit(ZOK_LINK_ROLE_DAEMON) == 0 &&
                  ZokLinkTargetInit(ZOK_LINK_ROLE_EXECUTOR) == 0;
    }
    // The link's threads stop before the process's other statics (the clock
    // they read) go at exit.
    ~TestLink() { ZokLinkDel(); }

    ZokTest::TempDir dir;
    int port = 0;
    uint64_t ctx = 0;
    bool started = false;
};

// One operation message in a link frame as the host sends it: the 8-byte
// header {type, msgId}, then the data record, in a 256-byte payload.
inline std::vector<uint8_t> OpFrame(uint64_t ctx, uint32_t type, uint32_t msgId, const void* data, size_t size)
{
    using Zok::Offload::Socket::LinkReqHead;
    std::vector<uint8_t> frame = ZokTest::RequestFrame(Zok::Offload::Socket::Pio,
                                                       Zok::Offload::Socket::kLinkMsgPayloadLen, ctx);
    uint8_t* message = frame.data() + LinkReqHead::kSize;
    const uint32_t header[2] = {type, msgId};
    std::memcpy(message, header, sizeof(header));
    if (data != nullptr) {
        std::memcpy(message + sizeof(header), data, std::min<size_t>(size, Zok::Offload::kSingleMessageMaxData));
    }
    return frame;
}

template <typename Record>
std::vector<uint8_t> OpFrame(uint64_t ctx, uint32_t type, uint32_t msgId, const Record& record)
{
    return OpFrame(ctx, type, msgId, &record, sizeof(record));
}

}  // namespace DeviceTest
