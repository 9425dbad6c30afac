// The natives of HostBridge: one-time set-up, the device binding's path, and
// the offloaded call itself. Java values are turned into plain data here;
// the call's work is in host_offload.
#include <jni.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config_module.h"
#include "host_offload.h"
#include "jni_run_data.h"
#include "resource_manager.h"
#include "zok_java_package.h"
#include "zok_log.h"

namespace {

using jni::ConfigModule;
using jni::HostOffload;
using jni::JniRunDataStore;
using jni::Resource::ResourceManager;

// Logged by hostOffloadInitConfig when it succeeds.
constexpr const char* kBindingVersion = "1.3.0";

// The modified UTF-8 characters of a Java string for the holder's life.
class JavaChars {
public:
    // A null jstring, or a failed GetStringUTFChars, leaves chars_ null; Get then returns null and
    // Text returns an empty string.
    JavaChars(JNIEnv* env, jstring text) : env_(env), text_(text)
    {
        if (text_ != nullptr) {
            chars_ = env_->GetStringUTFChars(text_, nullptr);
            // Byte length of the modified UTF-8 form without its zero byte, matching the bytes Get
            // points to.
            length_ = env_->GetStringUTFLength(text_);
        }
    }
    // Releases only characters that were actually obtained.
    ~JavaChars()
    {
        if (chars_ != nullptr) {
            env_->ReleaseStringUTFChars(text_, chars_);
        }
    }
    // Copies are deleted, since two holders would release the same characters twice.
    JavaChars(const JavaChars&) = delete;
    JavaChars& operator=(const JavaChars&) = delete;
    const char* Get() const { return chars_; }
    jsize Length() const { return length_; }
    std::string Text() const { return chars_ != nullptr ? std::string(chars_, length_) : std::string(); }

private:
    JNIEnv* env_;
    jstring text_;
    const char* chars_ = nullptr;
    jsize length_ = 0;
};

void ThrowZokException(JNIEnv* env, const char* message)
{
    // When FindClass fails it has already left its own exception pending, so nothing else is
    // thrown.
    jclass exception = env->FindClass(ZOK_JAVA_CLASS("ZokException"));
    if (exception != nullptr) {
        env->ThrowNew(exception, message);
        env->DeleteLocalRef(exception);
    }
}

bool OffloadParamCheck(jstring first, jstring second, jobject args, jstring deviceIp)
{
    // Calls are refused until hostOffloadInitConfig has run; Java gets null with no exception.
    if (!ConfigModule::GetInstance().GetInitFlag()) {
        ZOK_LOG_WARN << "[JNI] zok should run init config first";
        return false;
    }
    if (first == nullptr || second == nullptr || args == nullptr || deviceIp == nullptr) {
        ZOK_LOG_ERROR << "[JNI] Any parameter is NULL";
        return false;
    }
    return true;
}

// Set-up, preparation and run: 0, or the first failure's status.
ZokOffloadStatus DoHostOffload(JNIEnv* env, HostOffload& record, jstring first, jstring second, jobject args)
{
    JniRunDataStore& store = JniRunDataStore::GetInstance();
    // Any negative set-up result becomes ZOK_ERROR_LIBRARY_INIT.
    if (jni::HostOffloadInit(record) < 0) {
        ZOK_LOG_ERROR << "[JNI]HostOffloadInit RefCount:" << store.GetRefCount(record.device);
        return ZOK_ERROR_LIBRARY_INIT;
    }
    ZokOffloadStatus res;
    {
        JavaChars text1(env, first);
        JavaChars text2(env, second);
        // A string whose characters could not be obtained counts as an allocation failure.
        if (text1.Get() == nullptr || text2.Get() == nullptr) {
            res = ZOK_ERROR_ALLOC;
        } else {
            res = jni::HostOffloadPrepareData(record, text1.Get(), text1.Length(), text2.Get(), text2.Length(),
                                              env->GetDirectBufferAddress(args),
                                              env->GetDirectBufferCapacity(args));
        }
    }
    // The argument bytes have already been copied into the host buffer, so the local reference can
    // go.
    env->DeleteLocalRef(args);
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI]HostOffloadPrepareData RefCount" << store.GetRefCount(record.device);
        return res;
    }
    res = jni::HostOffloadRun(record);
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI]HostOffloadRun RefCount" << store.GetRefCount(record.device);
    }
    return res;
}

jbyteArray ToJavaBytes(JNIEnv* env, const std::vector<char>& bytes)
{
    // A null array means NewByteArray failed and left its exception pending. An empty result gives
    // an empty array.
    jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
    if (array != nullptr && !bytes.empty()) {
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                                reinterpret_cast<const jbyte*>(bytes.data()));
    }
    return array;
}

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL ZOK_JNI_NATIVE(HostBridge, hostOffloadInitConfig)(JNIEnv* env, jclass /*cls*/,
                                                                              jstring jarPath, jstring appName)
{
    ZOK_LOG_DEBUG << "[JNI] InitConfig start";
    ConfigModule& config = ConfigModule::GetInstance();
    // Only the first call sets the flag; later calls return false and leave the stored path and
    // name unchanged.
    if (!config.CompareAndSetInitFlag(false, true)) {
        ZOK_LOG_DEBUG << "[JNI] InitConfig more once";
        return JNI_FALSE;
    }
    Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_LIBRARY);
    // A null path or name keeps the empty default: no jar, and a name built from the hash.
    if (jarPath != nullptr) {
        config.SetJarPath(JavaChars(env, jarPath).Text());
    }
    if (appName != nullptr) {
        config.SetAppName(JavaChars(env, appName).Text());
    }
    ZOK_LOG_INFO << "[JNI] InitConfig end, zok jni version is " << kBindingVersion;
    return JNI_TRUE;
}

JNIEXPORT void JNICALL ZOK_JNI_NATIVE(HostBridge, setInitPath)(JNIEnv* env, jclass /*cls*/,
                                                                jstring deviceLibraryPath, jstring second)
{
    // Either string may be null; it then passes as an empty string.
    JniRunDataStore::GetInstance().SetInitPath(JavaChars(env, deviceLibraryPath).Text(),
                                               JavaChars(env, second).Text());
}

JNIEXPORT jbyteArray JNICALL ZOK_JNI_NATIVE(HostBridge, hostOffload)(JNIEnv* env, jclass /*cls*/, jstring first,
                                                                      jstring second, jobject args,
                                                                      jstring deviceIp, jint timeoutSeconds)
{
    if (!OffloadParamCheck(first, second, args, deviceIp)) {
        return nullptr;
    }
    ZokDeviceHandle device{};
    ZokOffloadStatus res;
    {
        JavaChars ip(env, deviceIp);
        // If the address text cannot be read, this counts as ZOK_ERROR_ALLOC.
        res = ip.Get() != nullptr ? ZokDeviceGetFromIp(ip.Get(), &device) : ZOK_ERROR_ALLOC;
    }
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI] ZokDeviceGetFromIp failed " << res;
        return nullptr;
    }
    JniRunDataStore& store = JniRunDataStore::GetInstance();
    // Each path below gives this reference back. A refusal returns null without an exception.
    if (!store.TakeReference(device)) {
        ZOK_LOG_WARN << "[JNI] JNI need reconnect,please check need reconnect";
        return nullptr;
    }
    // nothrow new, so an allocation failure becomes a Java exception instead of a C++ throw
    // through JNI.
    std::unique_ptr<HostOffload> record(new (std::nothrow) HostOffload);
    if (record == nullptr) {
        ZOK_LOG_ERROR << "[JNI] HostOffload new failed";
        store.DropReference(device, false);
        ThrowZokException(env, "HostOffload new failed");
        return nullptr;
    }
    record->timeout = timeoutSeconds;
    record->device = device;
    // Frees earlier timed-out calls that have finished before this call starts.
    jni::FreeFinishedLateCalls(device);
    res = DoHostOffload(env, *record, first, second, args);
    // Earlier calls' late answers may have come while this one ran.
    jni::FreeFinishedLateCalls(device);
    if (res != 0) {
        ZOK_LOG_ERROR << "[JNI]DoHostOffload failed status:" << res << "count:" << store.GetRefCount(device);
        if (res == ZOK_ERROR_STREAM_SYNC_TIMEOUT) {
            // The call's operations may still be queued on its stream: the
            // record and its buffers are kept until the stream has finished.
            // The release check still runs, so a reconnect requested
            // meanwhile is not left pending for good.
            store.KeepLateCall(std::move(record));
            ResourceManager::DecAndFreeSource(device);
        } else {
            // release() hands the record, with the device reference, to the resource manager.
            ResourceManager::DecSetAndFreeSource(device, ZokStreamKey{}, record.release());
        }
        ThrowZokException(env, "DoHostOffload failed");
        return nullptr;
    }
    std::vector<char> bytes;
    if (!jni::HostOffloadRestoreData(*record, bytes)) {
        ZOK_LOG_ERROR << "[JNI]HostOffloadRestoreData RefCount" << store.GetRefCount(device);
        ResourceManager::DecSetAndFreeSource(device, ZokStreamKey{}, record.release());
        ThrowZokException(env, "HostOffloadRestoreData failed");
        return nullptr;
    }
    // Read before the record is freed on the next line.
    bool noResult = record->noResult;
    // The record's stream and buffers were released by HostOffloadRestoreData; this frees the
    // record before the reference is given back.
    record.reset();
    ResourceManager::DecAndFreeSource(device);
    ZOK_LOG_DEBUG << "[JNI] RefCount1: " << store.GetRefCount(device)
                  << "GetNeedReconnect: " << store.GetNeedReconnect(device);
    if (noResult) {
        // The reference has already been given back and the call's resources freed before this
        // exception.
        ThrowZokException(env, jni::kNoResultText);
        return nullptr;
    }
    // A zero-length result gives an empty Java array.
    return ToJavaBytes(env, bytes);
}

}  // extern "C"
