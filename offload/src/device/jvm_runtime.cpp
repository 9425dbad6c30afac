/*
 * Creates and shuts down the process's JVM through JNI. JvmClassPathOption joins the framework
 * jar, a jar named after the compiled offload version, the image's jar and any extra entries.
 * CreateJvm copies each option into a writable buffer that lives through JNI_CreateJavaVM, then
 * detaches the creating thread. DestroyJvm runs DestroyJavaVM on a detached thread while the
 * caller waits on a shared flag. The SIGALRM handler installed first turns a slow shutdown into
 * SIGTERM, and a wait that times out ends in SIGKILL.
 */
#include "jvm_runtime.h"

#include <jni.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "version_record.h"
#include "zok_log.h"

namespace Zok::Offload::Device {
namespace {

// Framework jars ahead of the application's jar; not part of this system.
constexpr const char* kFrameworkJar = "zok.jar";
constexpr const char* kVersionJarPrefix = "zok-";

// What the shutdown thread and the waiting destructor share; the thread may
// outlive the wait by a moment, so it holds its own reference.
struct ShutdownWait {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
};

void RaiseTermOnAlarm(int /* signal */)
{
    raise(SIGTERM);
}

void ArmShutdownAlarm()
{
    struct sigaction action {};
    action.sa_handler = RaiseTermOnAlarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(kJvmShutdownAlarmSeconds);
}

}  // namespace

std::string JvmClassPathOption(const std::string& jarPath, const std::string& extraClassPath)
{
    // For example, version 1.2.3 gives "-Djava.class.path=zok.jar:zok-1.2.3.jar:" followed by
    // jarPath.
    std::string version = std::to_string(kOffloadMajor) + "." + std::to_string(kOffloadMinor) + "." +
                          std::to_string(kOffloadPatch);
    std::string option = std::string("-Djava.class.path=") + kFrameworkJar + ":" + kVersionJarPrefix + version +
                         ".jar:" + jarPath;
    if (!extraClassPath.empty()) {
        option.append(":").append(extraClassPath);
    }
    return option;
}

int CreateJvm(const std::vector<std::string>& options, JvmHandle& handle)
{
    // The interface takes writable strings; these copies live through the call.
    std::vector<std::vector<char>> texts;
    std::vector<JavaVMOption> jvmOptions(options.size());
    texts.reserve(options.size());
    for (size_t i = 0; i < options.size(); ++i) {
        // Each copy includes the terminating NUL (size + 1), so optionString is a proper C string.
        texts.emplace_back(options[i].c_str(), options[i].c_str() + options[i].size() + 1);
        jvmOptions[i].optionString = texts.back().data();
        jvmOptions[i].extraInfo = nullptr;
    }
    JavaVMInitArgs args {};
    args.version = JNI_VERSION_1_8;
    args.nOptions = static_cast<jint>(jvmOptions.size());
    args.options = jvmOptions.data();
    args.ignoreUnrecognized = JNI_TRUE;

    JavaVM* jvm = nullptr;
    JNIEnv* env = nullptr;
    jint ret = JNI_CreateJavaVM(&jvm, reinterpret_cast<void**>(&env), &args);
    if (ret != JNI_OK) {
        return ret;
    }
    // Calls into Java come from threads that attach themselves.
    jvm->DetachCurrentThread();
    handle = jvm;
    return JNI_OK;
}

void DestroyJvm(std::atomic<JvmHandle>& handle)
{
    auto* jvm = static_cast<JavaVM*>(handle.load());
    if (jvm == nullptr) {
        return;
    }
    ZOK_LOG_DEBUG << "start DestroyJavaVM";
    ArmShutdownAlarm();
    auto wait = std::make_shared<ShutdownWait>();
    // handle is captured by reference, so the caller's atomic must outlive the thread's store; the
    // shared_ptr keeps the wait state alive even after the caller has returned.
    std::thread([jvm, wait, &handle] {
        jvm->DestroyJavaVM();
        handle.store(nullptr);
        {
            std::lock_guard<std::mutex> guard(wait->mutex);
            wait->finished = true;
        }
        wait->done.notify_all();
    }).detach();

    std::unique_lock<std::mutex> guard(wait->mutex);
    if (wait->done.wait_for(guard, std::chrono::seconds(kJvmShutdownKillSeconds), [&wait] { return wait->finished; })) {
        ZOK_LOG_INFO << "DestroyJavaVM success";
        // Cancelling the pending alarm keeps a finished shutdown from raising SIGTERM later.
        alarm(0);
        return;
    }
    ZOK_LOG_ERROR << "DestroyJavaVM fail! try to kill";
    // Logs are flushed first because SIGKILL gives the process no later chance to write them.
    Logging::FlushAll();
    raise(SIGKILL);
}

}  // namespace Zok::Offload::Device
