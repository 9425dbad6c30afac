/*
 * Gives locked access to the one ConfigModule: each accessor here holds the mutex, so strings come
 * back as copies taken under the lock.
 */
#include "config_module.h"

namespace jni {

ConfigModule& ConfigModule::GetInstance()
{
    static ConfigModule instance;
    return instance;
}

std::string ConfigModule::GetAppName()
{
    std::lock_guard<std::mutex> guard(mutex);
    return appName;
}

void ConfigModule::SetAppName(const std::string& name)
{
    std::lock_guard<std::mutex> guard(mutex);
    appName = name;
}

std::string ConfigModule::GetJarPath()
{
    std::lock_guard<std::mutex> guard(mutex);
    return jarPath;
}

void ConfigModule::SetJarPath(const std::string& path)
{
    std::lock_guard<std::mutex> guard(mutex);
    jarPath = path;
}

bool ConfigModule::IsInDeviceAndAdd(ZokDeviceHandle device)
{
    std::lock_guard<std::mutex> guard(mutex);
    // insert's second is false when the handle was already present, so the first call for a device
    // adds it and returns false, and a second call returns true.
    return !devices.insert(device).second;
}

void ConfigModule::DeleteDevice(ZokDeviceHandle device)
{
    std::lock_guard<std::mutex> guard(mutex);
    devices.erase(device);
}

}  // namespace jni
