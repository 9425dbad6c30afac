// A test host for the image tests: one granted work queue of the test link,
// on which it writes image bytes with bulk writes, as a host does after a
// 2411 or 2412 answer. Started on first use, its channel ended at exit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "device_test_link.h"

namespace ImageTest {

// Status of a bulk request the link refused.
constexpr uint16_t kLinkRefused = 0xFFFF;

class ImageHost {
public:
    static ImageHost& Get()
    {
        static ImageHost imageHost;
        return imageHost;
    }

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
                host.ReadAnswer(answer, DeviceTest::kWaitMs) != ZokTest::LinkTestClient::Read::Answer) {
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
    ImageHost()
    {
        DeviceTest::TestLink& link = DeviceTest::TestLink::Get();
        int id = link.Started() ? link.OpenQueue(host) : -1;
        if (id > 0 && ZokLinkResInit(id) == 0) {
            queue = id;
        }
    }
    ~ImageHost()
    {
        host.Close();
        if (queue > 0) {
            ZokLinkResUninit(queue);
        }
    }

    ZokTest::LinkTestClient host;
    uint64_t ctx = 0;
    int queue = 0;
};

}  // namespace ImageTest
