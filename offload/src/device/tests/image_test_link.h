// The device link as the image tests use it: this process runs the daemon
// and the executor roles of the link, and a test host holds one granted
// work-queue connection on which it writes image bytes with bulk writes, as
// a host does after a 2411 or 2412 answer. Started on first use, ended at
// process exit; its configuration folder is the process's ZOK_CONFIG_PATH.
#pragma once

#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "link_comm_socket.h"
#include "link_test_client.h"
#include "link_test_data_frames.h"
#include "offload_test_log.h"
#include "temp_dir.h"
#include "zok_common_config.h"
#include "zok_link_target_if.h"

namespace ImageTest {

// Status of a bulk request the link refused.
constexpr uint16_t kLinkRefused = 0xFFFF;

class ImageLink {
public:
    static ImageLink& Get()
    {
        static ImageLink link;
        return link;
    }

    // The folder ZOK_CONFIG_PATH names (application list, lock file).
    const ZokTest::TempDir& ConfigDir() const { return config; }
    bool Ready() const { return queue > 0; }

    // Writes bytes to addr in link-sized requests; 0 when every one was
    // taken, else the status of the first refused one.
    uint16_t Write(uint64_t addr, const std::vector<uint8_t>& bytes)
    {
        using Zok::Offload::Socket::kLinkMaxDmaLen;
        size_t done = 0;
        do {
            size_t chunk = std::min<size_t>(bytes.size() - done, kLinkMaxDmaLen);
            std::vector<uint8_t> part(bytes.begin() + done, bytes.begin() + done + chunk);
            ZokTest::LinkAnswer answer;
            if (!host.Send(ZokTest::DmaFrame(Zok::Offload::Socket::DmaWrite, ++ctx, addr + done,
                                             static_cast<uint32_t>(chunk), part)) ||
                host.ReadAnswer(answer, kWaitMs) != ZokTest::LinkTestClient::Read::Answer) {
                return kLinkRefused;
            }
            if (answer.status != 0) {
                return answer.status;
            }
            done += chunk;
        } while (done < bytes.size());
        return 0;
    }

private:
    static constexpr int kWaitMs = 5000;

    ImageLink()
    {
        // The log first: the link would otherwise set it up in the working directory.
        OffloadTest::TestLog::Get();
        int port = ZokTest::FreePort();
        config.Write("zok_offload.conf", "{\"listen_ip\": \"127.0.0.1\", \"communication_port\": " +
                                             std::to_string(port) +
                                             ", \"target_tls_switch\": 0, \"ip_white_list_switch\": 0}");
        setenv("ZOK_CONFIG_PATH", config.Path().c_str(), 1);
        if (!Zok::ZokCommonConfigInit(
                static_cast<Zok::ZokConfigReadMode>(Zok::CONFIG_READ_DAEMON | Zok::CONFIG_READ_EXECUTOR)) ||
            ZokLinkInit() != 0 || ZokLinkTargetInit(ZOK_LINK_ROLE_DAEMON) != 0 ||
            ZokLinkTargetInit(ZOK_LINK_ROLE_EXECUTOR) != 0) {
            return;
        }
        ZokTest::LinkAnswer granted;
        if (!host.Connect(port) || !host.Send(ZokTest::GetQueueFrame(++ctx)) ||
            host.ReadAnswer(granted, kWaitMs) != ZokTest::LinkTestClient::Read::Answer || granted.status != 0) {
            return;
        }
        int id = static_cast<int>(granted.result);
        if (ZokLinkResInit(id) == 0) {
            queue = id;
        }
    }

    ~ImageLink()
    {
        host.Close();
        if (queue > 0) {
            ZokLinkResUninit(queue);
        }
        ZokLinkDel();
    }

    ZokTest::TempDir config;
    ZokTest::LinkTestClient host;
    uint64_t ctx = 0;
    int queue = 0;
};

}  // namespace ImageTest
