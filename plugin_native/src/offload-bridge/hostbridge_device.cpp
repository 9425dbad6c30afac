// The device half of the Java binding: the two entries the host runs as
// offloaded C calls. DeviceJNIOffload hands one call's strings and bytes to
// the application's Offload.offloadFuncEntry in the process's JVM and leaves
// the result in memory the host reads; DeviceJNIOffloadClean lets that memory
// go once the host has it.
#include <jni.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "clean_memory_manager.h"
#include "link_region.h"
#include "offload_buffer.h"
#include "zok_java_package.h"
#include "zok_log.h"

// The JVM belongs to the process that loaded this library (an executor that
// created it, or the Java program hosting the in-process service); without
// one the symbol stays null and a call fails cleanly.
#pragma weak JNI_GetCreatedJavaVMs

namespace jni {

void DeviceJNIOffload(OffloadInTy* in, OffloadOutTy* out) __attribute__((visibility("default")));
void DeviceJNIOffloadClean(OffloadCleanInTy* in, const OffloadCleanOutTy* out) __attribute__((visibility("default")));

namespace {

constexpr const char* kOffloadClass = ZOK_JAVA_CLASS("Offload");
constexpr const char* kEntryMethod = "offloadFuncEntry";
constexpr const char* kEntrySignature = "(Ljava/lang/String;Ljava/lang/String;[B)[B";

// The thread's attachment to the JVM for one call: detached on every way out.
class JvmAttachment {
public:
    explicit JvmAttachment(JavaVM* vm) : vm_(vm)
    {
        void* env = nullptr;
        if (vm_->AttachCurrentThread(&env, nullptr) == JNI_OK) {
            env_ = static_cast<JNIEnv*>(env);
        }
    }
    ~JvmAttachment()
    {
        if (env_ != nullptr) {
            vm_->DetachCurrentThread();
        }
    }
    JvmAttachment(const JvmAttachment&) = delete;
    JvmAttachment& operator=(const JvmAttachment&) = delete;
    JNIEnv* Env() const { return env_; }

private:
    JavaVM* vm_;
    JNIEnv* env_ = nullptr;
};

// Logs, describes and clears a pending Java exception; true when there was one.
bool TakeException(JNIEnv* env, const char* what)
{
    if (!env->ExceptionCheck()) {
        return false;
    }
    ZOK_LOG_ERROR << what;
    env->ExceptionDescribe();
    env->ExceptionClear();
    return true;
}

jclass FindOffloadClass(JNIEnv* env)
{
    jclass cls = env->FindClass(kOffloadClass);
    TakeException(env, "ExceptionOccurred On FindClass");
    if (cls == nullptr) {
        ZOK_LOG_ERROR << "clsPersistence == nullptr";
    }
    return cls;
}

jmethodID GetStaticMethod(JNIEnv* env, jclass cls)
{
    if (cls == nullptr) {
        ZOK_LOG_ERROR << "clsPersistence is nullptr";
        return nullptr;
    }
    jmethodID method = env->GetStaticMethodID(cls, kEntryMethod, kEntrySignature);
    TakeException(env, "ExceptionOccurred On GetStaticMethodID");
    if (method == nullptr) {
        ZOK_LOG_ERROR << "methodoffloadFuncEntry == nullptr";
    }
    return method;
}

// The in part lies in device memory that the host's bulk writes may change
// while the call runs (its queue's copies run on other threads). So its
// header is read once, every check and every use goes by those values, and
// the strings are copied out before their zero bytes are checked; the
// argument bytes are read only within the checked count.
struct InPart {
    uint32_t magic = 0;
    int32_t len1 = 0;
    int32_t len2 = 0;
    int32_t argsLen = 0;
    // String 1 at 0, string 2 at len1, each with its zero byte.
    std::unique_ptr<char[]> strings;
    const jbyte* args = nullptr;
};

InPart ReadHeader(const OffloadInTy* in)
{
    InPart part;
    uint32_t header[4];
    std::memcpy(header, in, sizeof(header));
    part.magic = header[0];
    part.len1 = static_cast<int32_t>(header[1]);
    part.len2 = static_cast<int32_t>(header[2]);
    part.argsLen = static_cast<int32_t>(header[3]);
    return part;
}

// The lengths, summed in 64 bits, must fit the blockBytes the device memory
// block holds from the header on, before any byte past the header is read.
// The host writes each string with its zero byte and counts that byte in its
// length; a length that does not end on a zero byte would make the string
// run on into the following data. False leaves the call with its failure
// state (also when the strings cannot be copied for lack of memory).
bool TakeStrings(const OffloadInTy* in, uint64_t blockBytes, InPart& part)
{
    if (part.len1 < 1 || part.len2 < 1 || part.argsLen < 0) {
        return false;
    }
    uint64_t stringsEnd = static_cast<uint64_t>(part.len1) + static_cast<uint64_t>(part.len2);
    if (kOffloadInHeaderSize + stringsEnd + static_cast<uint64_t>(part.argsLen) > blockBytes) {
        return false;
    }
    part.strings.reset(new (std::nothrow) char[stringsEnd]);
    if (part.strings == nullptr) {
        return false;
    }
    std::memcpy(part.strings.get(), in->data, stringsEnd);
    part.args = reinterpret_cast<const jbyte*>(in->data + stringsEnd);
    return part.strings[part.len1 - 1] == '\0' && part.strings[stringsEnd - 1] == '\0';
}

// Runs offloadFuncEntry(string 2, string 1, argument bytes). The result is a
// local reference, or null after a Java exception (failed is then set).
jbyteArray CallStaticMethod(JNIEnv* env, jclass cls, jmethodID method, const InPart& in, bool& failed)
{
    jstring first = env->NewStringUTF(in.strings.get());
    jstring second = first != nullptr ? env->NewStringUTF(in.strings.get() + in.len1) : nullptr;
    jbyteArray args = second != nullptr ? env->NewByteArray(in.argsLen) : nullptr;
    jobject result = nullptr;
    if (args != nullptr) {
        env->SetByteArrayRegion(args, 0, in.argsLen, in.args);
        result = env->CallStaticObjectMethod(cls, method, second, first, args);
    }
    env->DeleteLocalRef(second);
    env->DeleteLocalRef(first);
    env->DeleteLocalRef(args);
    failed = TakeException(env, "ExceptionOccurred On CallStaticObjectMethod") || args == nullptr;
    if (failed) {
        env->DeleteLocalRef(result);
        return nullptr;
    }
    return static_cast<jbyteArray>(result);
}

// Copies the Java result into memory of this process and hands it out
// through the out part; the out part keeps its failure state when that fails.
void HandOutResult(JNIEnv* env, jbyteArray result, OffloadOutTy* out)
{
    if (result == nullptr) {
        out->length = 0;
        return;
    }
    jsize n = env->GetArrayLength(result);
    if (n <= 0) {
        out->length = n;
        return;
    }
    void* bytes = std::malloc(static_cast<size_t>(n));
    if (bytes == nullptr) {
        return;
    }
    env->GetByteArrayRegion(result, 0, n, static_cast<jbyte*>(bytes));
    OffloadCleanInTy* record = CleanMemoryManager::GetInstance().Add(bytes, static_cast<uint32_t>(n));
    if (record == nullptr) {
        return;
    }
    out->result = reinterpret_cast<uint64_t>(bytes);
    out->clean = reinterpret_cast<uint64_t>(record);
    out->length = n;
}

void RunEntry(JNIEnv* env, const InPart& in, OffloadOutTy* out)
{
    jclass cls = FindOffloadClass(env);
    jmethodID method = GetStaticMethod(env, cls);
    if (method != nullptr) {
        bool failed = false;
        jbyteArray result = CallStaticMethod(env, cls, method, in, failed);
        if (!failed) {
            HandOutResult(env, result, out);
        }
        env->DeleteLocalRef(result);
    }
    env->DeleteLocalRef(cls);
}

}  // namespace

void DeviceJNIOffload(OffloadInTy* in, OffloadOutTy* out)
{
    if (in == nullptr || out == nullptr) {
        ZOK_LOG_ERROR << "Args Error on DeviceJNIOffload, in:" << static_cast<void*>(in)
                      << ", out: " << static_cast<void*>(out);
        return;
    }
    // The in part lies in device memory the host filled: nothing of it is
    // read outside the block that holds it.
    uint64_t blockBytes = BlockBytesFrom(in);
    if (blockBytes < kOffloadInHeaderSize) {
        ZOK_LOG_ERROR << "in part outside device memory, in:" << static_cast<void*>(in) << ", bytes: " << blockBytes;
        return;
    }
    InPart part = ReadHeader(in);
    if (part.magic != kOffloadInMagic) {
        ZOK_LOG_ERROR << "in->magic error, magic:" << part.magic;
        return;
    }
    if (out->magic != kOffloadOutMagic) {
        ZOK_LOG_ERROR << "out->magic error, magic:" << out->magic;
        return;
    }
    out->length = kOutLengthFailed;
    out->result = 0;
    out->clean = 0;
    if (!TakeStrings(in, blockBytes, part)) {
        ZOK_LOG_ERROR << "in part lengths error, len1:" << part.len1 << ", len2:" << part.len2
                      << ", argsLen:" << part.argsLen;
        return;
    }
    JavaVM* vm = nullptr;
    jsize vmCount = 0;
    if (JNI_GetCreatedJavaVMs == nullptr || JNI_GetCreatedJavaVMs(&vm, 1, &vmCount) != JNI_OK || vmCount < 1 ||
        vm == nullptr) {
        ZOK_LOG_ERROR << "JNI_GetCreatedJavaVMs Error on DeviceJNIOffload";
        return;
    }
    JvmAttachment attachment(vm);
    if (attachment.Env() == nullptr) {
        ZOK_LOG_ERROR << "AttachCurrentThread Error on DeviceJNIOffload";
        return;
    }
    RunEntry(attachment.Env(), part, out);
}

void DeviceJNIOffloadClean(OffloadCleanInTy* in, const OffloadCleanOutTy* /*out*/)
{
    if (in == nullptr) {
        return;
    }
    CleanMemoryManager::GetInstance().Del(in);
}

}  // namespace jni
