// The host binding's settings: what hostOffloadInitConfig set, the devices
// whose set-up has run since their last release, and the init flag.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>

#include "zok_host_offload_if.h"

namespace jni {

class ConfigModule {
public:
    static ConfigModule& GetInstance();

    std::string GetAppName();
    void SetAppName(const std::string& name);
    std::string GetJarPath();
    void SetJarPath(const std::string& path);

    bool GetInitFlag() const { return initFlag.load(); }
    // True when it changed the flag from expected to desired.
    bool CompareAndSetInitFlag(bool expected, bool desired)
    {
        return initFlag.compare_exchange_strong(expected, desired);
    }

    // True when the device was in the set; otherwise adds it.
    bool IsInDeviceAndAdd(ZokDeviceHandle device);
    void DeleteDevice(ZokDeviceHandle device);

private:
    ConfigModule() = default;

    // Empty: the name is derived from the jar.
    std::string appName;
    // Empty: no jar.
    std::string jarPath;
    std::unordered_set<ZokDeviceHandle> devices;
    std::atomic<bool> initFlag{false};
    std::mutex mutex;
};

}  // namespace jni
