// A device service as the tests' host meets it: the installation layout the
// service starts from, in a temporary folder, and the host's side of the
// link spoken in raw frames: control requests on channel 0, and work queues
// on connections of their own with their operations and bulk transfers.
//
//   <root>/conf/   ZOK_CONFIG_PATH: zok_offload.conf (loopback, a free port,
//                  TLS and the white list off) and the service log
//   <root>/lib/    libhostbridge_device.so, when the layout has one
//   <root>/host/   ZOK_CONFIG_PATH of a host process: zok_user.conf (the
//                  device's port, TLS off) and the host's service log
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "link_test_client.h"
#include "offload_op_data.h"
#include "temp_dir.h"

namespace ZokTest {

// How long a probe process may take to start the service (a JVM's start
// included) and to end with it.
constexpr std::chrono::seconds kProbeStartLimit{60};
constexpr std::chrono::seconds kProbeExitLimit{30};
// The executor tag the tests' contexts ask for.
constexpr uint32_t kTestTag = 7;
// Long enough for any answer a device gives without waiting itself.
constexpr int kServiceWaitMs = 10000;
// The device's version record as an answer's result: link and offload 1.3.0.
constexpr uint64_t kDeviceVersion = 0x01030103;

class ServiceLayout {
public:
    // withBinding: the built device binding library is installed in lib/.
    explicit ServiceLayout(bool withBinding = true);

    const std::string& Root() const { return dir.Path(); }
    std::string ConfigDir() const { return dir.File("conf"); }
    int Port() const { return port; }
    // Environment entries of a process that starts the service from here.
    std::vector<std::string> Env() const { return {"ZOK_CONFIG_PATH=" + ConfigDir()}; }
    std::string ServiceLog() const { return ReadFile(dir.File("conf/service.log")); }
    std::string DeviceLibrary() const { return dir.File("lib/libhostbridge_device.so"); }
    // The same for a host process that talks to this device.
    std::vector<std::string> HostEnv() const { return {"ZOK_CONFIG_PATH=" + dir.File("host")}; }
    std::string HostLog() const { return ReadFile(dir.File("host/service.log")); }
    void WriteConfig(const std::string& text) const { dir.Write("conf/zok_offload.conf", text); }

private:
    TempDir dir;
    int port;
};

// How often what occurs in text (log lines, for instance).
inline size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// One control request (InitDevice, GetDeviceInfo, ...) on a fresh channel-0
// connection; false when no answer came.
bool ControlRequest(int port, uint32_t type, const void* data, size_t size, LinkAnswer& answer);
bool GetDeviceInfo(int port, LinkAnswer& answer);

// The host's side of one work queue.
class HostQueue {
public:
    // GetQueue on the queue's own connection, then InitDevice for the granted
    // id with the tag; false when either was refused (init: InitDevice's answer).
    bool Open(int port, uint32_t tag, LinkAnswer& init);
    int Id() const { return id; }

    // One operation; an answer with context ~0 when none came.
    LinkAnswer Call(uint32_t type, const void* data, size_t size);
    // A C image and, when jarSize is not 0, a jar, announced by size only.
    LinkAnswer LoadImage(uint32_t cSize, uint32_t jarSize);
    LinkAnswer GetFunc(const std::string& name);
    LinkAnswer Run(uint64_t func, const std::vector<uint64_t>& args);
    LinkAnswer Alloc(uint64_t size);
    LinkAnswer Free(uint64_t addr);
    LinkAnswer Destroy(uint32_t tag);
    // Bulk write and read of device memory: the answer's status, 0xFFFF
    // also when none came.
    uint16_t Write(uint64_t addr, const std::vector<uint8_t>& bytes);
    uint16_t Read(uint64_t addr, uint32_t length, std::vector<uint8_t>& bytes);

private:
    LinkTestClient client;
    int id = -1;
    uint32_t msgId = 0;
    uint64_t nextCtx = 0;
};

}  // namespace ZokTest
