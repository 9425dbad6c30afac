#include "resource_manager.h"

#include <chrono>
#include <mutex>

#include "config_module.h"
#include "jni_run_data.h"
#include "zok_clock.h"
#include "zok_log.h"

namespace jni::Resource {
namespace {

// Pause after a release before the next call may set the device up again,
// so the device has ended the released context first.
constexpr auto kReleasePause = std::chrono::seconds(5);

std::mutex g_releaseLock;

}  // namespace

void ResourceManager::DecSetAndFreeSource(ZokDeviceHandle device, ZokStreamKey stream, HostOffload* record)
{
    JniRunDataStore::GetInstance().DropReference(device, true);
    FreeAllResource(device, stream, record);
}

void ResourceManager::DecAndFreeSource(ZokDeviceHandle device)
{
    JniRunDataStore::GetInstance().DropReference(device, false);
    FreeAllResource(device, ZokStreamKey{}, nullptr);
}

void ResourceManager::FreeAllResource(ZokDeviceHandle device, ZokStreamKey stream, HostOffload* record)
{
    JniRunDataStore& store = JniRunDataStore::GetInstance();
    std::lock_guard<std::mutex> guard(g_releaseLock);
    int32_t count = 0;
    bool flag = false;
    if (!store.ReleaseDue(device, count, flag)) {
        ZOK_LOG_DEBUG << "[JNI] FreeAllResource should not execute";
        return;
    }
    ZOK_LOG_INFO << "[JNI] FreeAllResource needReconnect " << flag << "refCount" << count;
    // Failed releases are ignored: the entries are forgotten all the same.
    if (stream != ZokStreamKey{}) {
        (void)ZokStreamRelease(stream);
    }
    ZokStreamKey deviceStream = store.GetStream(device);
    if (deviceStream != ZokStreamKey{}) {
        (void)ZokStreamRelease(deviceStream);
        store.SetStream(device, ZokStreamKey{});
    }
    ZokCtxHandle ctx = store.GetContext(device);
    if (ctx != ZokCtxHandle{}) {
        (void)ZokCtxRelease(ctx);
        store.SetContext(device, ZokCtxHandle{});
    }
    // Timed-out calls still kept: with the context gone their streams have ended.
    (void)store.TakeLateCalls(device);
    store.SetInited(device, false);
    ConfigModule::GetInstance().DeleteDevice(device);
    store.ClearNeedReconnect(device);
    if (record != nullptr) {
        ZOK_LOG_INFO << "[JNI] FreeAllResource offload";
        delete record;
    }
    Zok::SystemClock().SleepFor(kReleasePause);
}

}  // namespace jni::Resource
