/*
 * Keeps the process-wide table of host link devices behind a once-only start. InitDriverOnce runs
 * HostInitRoutine under pthread_once. That routine sets up logging, the TLS library and the key
 * manager before the device table, then calls Init. Init range-checks the channel timeout, port
 * and TLS switch and adds each address of the configured list. With TLS on, it also starts
 * certificate checking and the key manager. AddDevice and DelDevice keep deviceList slots and
 * deviceIpMap in step under deviceMutex, and device ids are the slot indices of deviceList.
 */
#include "link_device_manager.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <new>

#include "qel_thread_manager.h"
#include "zok_cert_config.h"
#include "zok_common_interface.h"
#include "zok_log.h"

namespace Zok::Offload::Socket::Host::Api::V1 {
namespace {

// Accepted ranges of the host link's settings.
constexpr int kChannelTimeoutMinMinutes = 1;
constexpr int kChannelTimeoutMaxMinutes = 43200;
// Ports below 1024 are refused; 65535 is the largest TCP port.
constexpr int kPortMin = 1024;
constexpr int kPortMax = 65535;
constexpr char kIpListSeparator = ',';
// Results of the device functions.
constexpr int kFailed = -1;
constexpr int kBadArgument = -3;
// What GetDevInfo reports for every device: an IPv4 socket device.
constexpr uint32_t kDeviceTypeSocket = 1;
constexpr uint32_t kDeviceAttr = 1;
// Mode of the key manager for the host: only the pass-phrase file is re-encrypted on rotation.
constexpr int kQelModeHost = 0;

// 1 once the start routine succeeded; never changes afterwards.
uint8_t g_hostInitFlag = 0;
pthread_once_t g_hostInitOnce = PTHREAD_ONCE_INIT;

// Runs at most once per process; pthread_once passes back no result from it, so the outcome is
// left in g_hostInitFlag, and a failed Init is never tried again by later calls.
void HostInitRoutine()
{
    ZokLog::GetInstance().Init(LOG_TYPE_LIBRARY);
    // The TLS library frees a thread's error state when the thread ends, but
    // not once its own clean-up at exit has run. Started before the device
    // table, it cleans up after the table's end has joined the link's threads.
    (void)OPENSSL_init_ssl(0, nullptr);
    // The key manager must outlive the device table, so it is created first.
    QelThreadManager::GetDeviceManager();
    g_hostInitFlag = (LinkDeviceManager::GetDeviceManager().Init() == 0) ? 1 : 0;
}

bool ParseIpv4(const std::string& ip, uint32_t& addr)
{
    return inet_pton(AF_INET, ip.c_str(), &addr) == 1;
}

}  // namespace

int InitDriverOnce()
{
    // Every caller waits until the one run of the routine has finished, so all callers see the
    // same flag; once it failed, each later call returns -1 again.
    int ret = pthread_once(&g_hostInitOnce, HostInitRoutine);
    if (ret == 0 && g_hostInitFlag == 1) {
        return 0;
    }
    ZOK_LOG_ERROR << "[LINK]Host Init failed. ret=" << ret << " g_hostInitFlag=" << static_cast<int>(g_hostInitFlag);
    return kFailed;
}

LinkDeviceManager& LinkDeviceManager::GetDeviceManager()
{
    static LinkDeviceManager manager;
    return manager;
}

LinkDeviceManager::LinkDeviceManager() : deviceList(nullptr) {}

LinkDeviceManager::~LinkDeviceManager()
{
    ZOK_LOG_DEBUG << "[LINK]~LinkDeviceManager.";
    deviceList.Clear();
}

int LinkDeviceManager::Init()
{
    int channelTimeout = ZokCommonGetNumValue(HOST_CONFIG_CHANNEL_TIME_OUT);
    if (channelTimeout < kChannelTimeoutMinMinutes || channelTimeout > kChannelTimeoutMaxMinutes) {
        ZOK_LOG_ERROR << "HOST_CONFIG_CHANNEL_TIME_OUT parameter config error. val=" << channelTimeout;
        return kFailed;
    }
    int configPort = ZokCommonGetNumValue(HOST_CONFIG_COMMUNICATION_PORT);
    if (configPort < kPortMin || configPort > kPortMax) {
        ZOK_LOG_ERROR << "[LINK]Host communication port parameter config error";
        return kFailed;
    }
    // port is stored before the TLS switch is checked, so a bad switch leaves it set; it must be
    // set before AddConfiguredDevices, since AddDevice hands it to every new device.
    port = configPort;
    int tlsSwitch = ZokCommonGetNumValue(HOST_CONFIG_TLS_SWITCH);
    if (tlsSwitch != 0 && tlsSwitch != 1) {
        ZOK_LOG_ERROR << "[LINK]HOST_CONFIG_TLS_SWITCH parameter config error. val=" << tlsSwitch;
        return kFailed;
    }
    ZOK_LOG_INFO << (tlsSwitch == 1 ? "[LINK]HOST_CONFIG_TLS_SWITCH is on" : "[LINK]HOST_CONFIG_TLS_SWITCH is off");
    // Stored before any device is added, as the switch must not change once connections exist.
    g_hostTlsSwitch = static_cast<uint8_t>(tlsSwitch);

    AddConfiguredDevices();
    {
        std::lock_guard<std::mutex> lock(deviceMutex);
        // Devices whose control channel failed are in neither the map nor the count, and a
        // repeated address is counted once.
        deviceNums = static_cast<int32_t>(deviceIpMap.size());
    }
    ZOK_LOG_INFO << "[LINK]Init device number:" << deviceNums.load();

    // With TLS off, neither certificate checking nor the key manager is started.
    if (tlsSwitch == 1) {
        ZOK_LOG_INFO << "[LINK]qel init when tls switch is on";
        ZokCertConfig::GetInstance().Init(CERT_CHECK_HOST);
        QelThreadManager::GetDeviceManager().QelInit(kQelModeHost);
    }
    ZOK_LOG_INFO << "[LINK]Device manager init OK.";
    return 0;
}

void LinkDeviceManager::AddConfiguredDevices()
{
    // Empty pieces (leading, trailing or repeated separators) are skipped;
    // pieces are taken as they stand, without trimming.
    const std::string ipList = ZokCommonGetStringValue(HOST_CONFIG_OFFLOAD_IPLIST);
    size_t start = 0;
    // The test uses <= so that a piece after the last separator is still read; for "a,,b," it
    // takes a at 0..1, skips the empty piece at 2, takes b at 3..4, skips the empty tail at 5,
    // then start becomes 6 and the loop ends.
    while (start <= ipList.size()) {
        size_t end = ipList.find(kIpListSeparator, start);
        if (end == std::string::npos) {
            end = ipList.size();
        }
        // A failing address is logged and the rest of the list is still added.
        if (end > start && AddDevice(ipList.substr(start, end - start)) < 0) {
            ZOK_LOG_ERROR << "[LINK]HOST_CONFIG_OFFLOAD_IPLIST config error, fail to add device.";
        }
        start = end + 1;
    }
}

int LinkDeviceManager::AddDevice(const std::string& ip)
{
    uint32_t addr = 0;
    if (!ParseIpv4(ip, addr)) {
        ZOK_LOG_ERROR << "[LINK]Add device inet_pton error, ip is illegal.";
        return kBadArgument;
    }
    // Look-up and insertion under one lock, so that two threads adding the
    // same address get one device.
    std::lock_guard<std::mutex> lock(deviceMutex);
    auto known = deviceIpMap.find(addr);
    if (known != deviceIpMap.end()) {
        ZOK_LOG_INFO << "[LINK]device already exsits. ip=" << ip << " deviceId=" << known->second << " ";
        return known->second;
    }
    // With nothrow, a failed allocation gives null instead of an exception.
    std::unique_ptr<LinkHostTy> device(new (std::nothrow) LinkHostTy(ip, port));
    if (device == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Init device daemon error. ip is " << ip;
        return kFailed;
    }
    // The id is taken with an empty slot, so CheckDeviceId rejects it until the finished device is
    // stored below.
    int deviceId = static_cast<int>(deviceList.Alloc(nullptr));
    // Set before InitDaemon, which hands the id to the control and data channels it creates.
    device->SetDeviceId(deviceId);
    if (device->InitDaemon() != 0) {
        ZOK_LOG_ERROR << "[LINK]Init device daemon error. ip is " << ip;
        // The slot is given back, and the device, still owned by the unique_ptr, is destroyed on
        // return.
        deviceList.Release(deviceId);
        return kFailed;
    }
    ++deviceNums;
    deviceList.Get(deviceId) = std::move(device);
    deviceIpMap[addr] = deviceId;
    ZOK_LOG_INFO << "[LINK]Add new device OK, deviceNums=" << deviceNums.load() << " deviceId=" << deviceId
                 << " ip=" << ip;
    return deviceId;
}

int LinkDeviceManager::DelDevice(int deviceId)
{
    std::string ip;
    {
        std::lock_guard<std::mutex> lock(deviceMutex);
        if (!CheckDeviceId(deviceId)) {
            ZOK_LOG_ERROR << "[LINK]Del device failed, invalid deviceId=" << deviceId << " ";
            return kBadArgument;
        }
        // The map key is rebuilt from the device's own ip, which already passed ParseIpv4 when the
        // device was added.
        ip = deviceList.Get(deviceId)->GetIp();
        uint32_t addr = 0;
        ParseIpv4(ip, addr);
        // Slot and map entry go under the same lock, so AddDevice never sees one without the
        // other.
        deviceList.Release(deviceId);
        deviceIpMap.erase(addr);
    }
    --deviceNums;
    ZOK_LOG_INFO << "[LINK]Del device OK, deviceNums=" << deviceNums.load() << " deviceId=" << deviceId << " ip=" << ip;
    return 0;
}

int LinkDeviceManager::GetDevInfo(int deviceId, ZokDeviceInfoTy& info)
{
    if (!CheckDeviceId(deviceId)) {
        ZOK_LOG_ERROR << "[LINK]Get device info failed. deviceId=" << deviceId << " ";
        return kBadArgument;
    }
    // type and attr are the same constants for every device; only ip differs.
    info.type = kDeviceTypeSocket;
    info.attr = kDeviceAttr;
    info.ip = deviceList.Get(deviceId)->GetIp();
    ZOK_LOG_INFO << "[LINK]Get device info OK, deviceId=" << deviceId << " ip=" << info.ip << " type=" << info.type;
    return 0;
}

int LinkDeviceManager::GetDeviceNum()
{
    ZOK_LOG_DEBUG << "[LINK]Get device number:" << deviceNums.load();
    return deviceNums.load();
}

bool LinkDeviceManager::CheckDeviceId(int deviceId)
{
    uint32_t capacity = deviceList.Capacity();
    // Short-circuit order keeps Get from being reached for an id out of range; for example, with
    // capacity 8 the ids -1 and 8 fail at once, while a free slot fails on the null check.
    if (deviceId < 0 || static_cast<uint32_t>(deviceId) >= capacity || deviceList.Get(deviceId) == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Check device id failed. deviceId=" << deviceId << " , listCapacity=" << capacity;
        return false;
    }
    return true;
}

LinkHostTy* LinkDeviceManager::GetDevice(int deviceId)
{
    // No range or null check here; callers run CheckDeviceId first.
    return deviceList.Get(deviceId).get();
}

}  // namespace Zok::Offload::Socket::Host::Api::V1
