// The executor's run environment: the C image and jar named in
// "executor.conf", loaded at start by the same LoadImage operation that serves
// hosts, and the configured Java main function, run once on a thread of its
// own through the binding library's Java entry.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "host_region.h"
#include "offload_buffer.h"
#include "offload_executor_manager.h"
#include "offload_op_load_image.h"
#include "zok_common_config.h"
#include "zok_log.h"

namespace Zok::Offload::Device {

namespace {

// Digits of a SHA-256 written in hexadecimal.
constexpr size_t kMdTextLen = 64;
// The JSON library's error id for a value of the wrong type.
constexpr int kJsonWrongType = 302;

// The binding reads an in part only inside a block whose bounds the link
// records: the buffer is recorded while it lives.
struct RecordedFree {
    void operator()(OffloadInTy* in) const
    {
        CloseToHost(in);
        std::free(in);
    }
};
using InBuffer = std::unique_ptr<OffloadInTy, RecordedFree>;

// The library's own conversion truncates a fraction, wraps a negative or too
// large number and takes a boolean for 0 or 1: a size must be a whole number
// that fits 32 bits.
uint32_t ReadImageSize(const nlohmann::json& size)
{
    if (size.is_number()) {
        double value = size.get<double>();
        if (value >= 0 && value <= std::numeric_limits<uint32_t>::max() && std::trunc(value) == value) {
            return static_cast<uint32_t>(value);
        }
    } else if (!size.is_boolean()) {
        // Any other type raises the library's own error.
        return size.get<uint32_t>();
    }
    std::string limit = std::to_string(std::numeric_limits<uint32_t>::max());
    throw nlohmann::json::type_error::create(
        kJsonWrongType, "type must be a whole number within 0.." + limit + ", but is " + size.dump(), &size);
}

bool UsableSize(uint32_t size)
{
    return size >= 1 && size <= kConfImageMaxSize;
}

ConfImage ReadConfImage(ZokConfigKey key)
{
    ConfImage image;
    from_json(ZokCommonGetStructValue(key), image);
    return image;
}

void FillImageRecord(LoadImageData& data, uint32_t index, const ConfImage& image)
{
    unsigned char md[kDigestLen] = {};
    GetMdFromStr(image.md, md);
    (void)SetImageInfo(&data, index, image.size, 0, md, image.name);
}

// The entry's in buffer: the method name, then the class path, no arguments.
InBuffer PrepareInBuffer(const std::string& func, const std::string& cls)
{
    size_t size = kOffloadInHeaderSize + func.size() + 1 + cls.size() + 1;
    void* block = std::calloc(1, size);
    if (block == nullptr) {
        ZOK_LOG_ERROR << "OffloadInTy malloc error, size is " << size;
        return nullptr;
    }
    if (!RecordBounds(block, size)) {
        std::free(block);
        return nullptr;
    }
    InBuffer in(static_cast<OffloadInTy*>(block));
    in->magic = kOffloadInMagic;
    in->len1 = static_cast<int32_t>(func.size() + 1);
    in->len2 = static_cast<int32_t>(cls.size() + 1);
    in->argsLen = 0;
    std::memcpy(in->data, func.c_str(), func.size() + 1);
    std::memcpy(in->data + func.size() + 1, cls.c_str(), cls.size() + 1);
    return in;
}

}  // namespace

void from_json(const nlohmann::json& json, ConfImage& img)
{
    try {
        img.name = json.at("image_name").get<std::string>();
        img.size = ReadImageSize(json.at("image_size"));
        img.md = json.at("image_md").get<std::string>();
    } catch (const nlohmann::json::exception& error) {
        img = ConfImage{};
        ZOK_LOG_ERROR << "error occurred when writing json to ConfImage, errMsg: " << error.what();
        return;
    }
    if (img.md.size() != kMdTextLen) {
        ZOK_LOG_ERROR << "image md length error, please check, " << img.md.size() << " vs " << kMdTextLen;
        img = ConfImage{};
    }
}

void OffloadExecutorManager::StartRunEnv()
{
    ZOK_LOG_DEBUG << "StartRunEnv start";
    if (!StartRunImage()) {
        ZOK_LOG_ERROR << "StartRunImage error";
        return;
    }
    if (!RunMainFunc()) {
        ZOK_LOG_DEBUG << "RunMainFunc error";
        return;
    }
    ZOK_LOG_DEBUG << "StartRunEnv end";
}

bool OffloadExecutorManager::StartRunImage()
{
    ConfImage cImage = ReadConfImage(TARGET_CONFIG_C_IMAGE_INFO);
    if (!UsableSize(cImage.size)) {
        ZOK_LOG_WARN << "c image_size error or c_image_info error, skip run env, executor tag is " << tag;
        return false;
    }
    ZOK_LOG_DEBUG << "StartRunImage, executor tag is " << tag;
    LoadImageData data{};
    FillImageRecord(data, kImageInfoCImage, cImage);
    ZOK_LOG_DEBUG << "c image md[" << cImage.md << "], size is " << cImage.size;
    ConfImage jar = ReadConfImage(TARGET_CONFIG_JAVA_IMAGE_INFO);
    if (UsableSize(jar.size)) {
        FillImageRecord(data, kImageInfoJar, jar);
        ZOK_LOG_DEBUG << "java image md[" << jar.md << "], size is " << jar.size;
    } else {
        ZOK_LOG_WARN << "java image_size error or java_image_info error, skip start jvm";
    }
    // Driven directly, without a message: the images are files named by
    // their digests in the working directory.
    std::unique_ptr<StartValBase> startVal = std::make_unique<LoadImageStartVal>(images.get());
    std::unique_ptr<OffloadOpExecBase> exec = GetOpExec(OFFLOAD_OP_LOAD_IMAGE, &data, startVal);
    exec->PreRun();
    bool loaded = exec->Run() == ZOK_SUCCESS;
    if (loaded) {
        ZOK_LOG_DEBUG << "load image success";
    } else {
        exec->PrintOpInfo();
    }
    exec->PostRun();
    return loaded;
}

bool OffloadExecutorManager::RunMainFunc()
{
    OffloadImage* java = nullptr;
    {
        std::lock_guard<std::mutex> guard(images->lock);
        java = images->javaImage.get();
    }
    if (java == nullptr || java->GetStatus() != IMAGE_LOADED) {
        ZOK_LOG_DEBUG << "JVM not started, skip run main func";
        return true;
    }
    std::string mainFunc = ZokCommonGetStringValue(TARGET_CONFIG_MAIN_FUNC);
    if (mainFunc.empty() || mainFunc.size() > kMainFuncMaxLen) {
        ZOK_LOG_WARN << "mainFuncStr is empty or longer than " << kMainFuncMaxLen << ", skip run main func";
        return false;
    }
    ZOK_LOG_DEBUG << "RunJavaMethod, mainFuncStr is " << mainFunc << ", tag is " << tag;
    size_t dot = mainFunc.rfind('.');
    if (dot == std::string::npos) {
        ZOK_LOG_WARN << "mainFuncStr no class or func, skip run main func";
        return false;
    }
    std::string cls = mainFunc.substr(0, dot);
    std::string func = mainFunc.substr(dot + 1);
    if (cls.empty()) {
        ZOK_LOG_WARN << "class is empty, skip run main func";
        return false;
    }
    if (func.empty()) {
        ZOK_LOG_WARN << "func is empty, skip run main func";
        return false;
    }
    ZOK_LOG_DEBUG << "RunJavaMethod start";
    ZOK_LOG_DEBUG << "cls is " << cls << " func is " << func;
    InBuffer in = PrepareInBuffer(func, cls);
    if (in == nullptr) {
        ZOK_LOG_ERROR << "PrepareOffloadData error";
    } else {
        auto out = std::make_unique<OffloadOutTy>();
        out->magic = kOffloadOutMagic;
        ZOK_LOG_DEBUG << "start JavaMethodThread";
        // The thread owns both buffers; the image slots wait for it at the end.
        ImageInfoTy* slots = images.get();
        auto body = [slots, inBuf = std::shared_ptr<OffloadInTy>(std::move(in)),
                     outBuf = std::shared_ptr<OffloadOutTy>(std::move(out))] {
            RunJavaMethodOnThread(slots->cImage, inBuf.get(), outBuf.get());
        };
        ImageUsers().Start(body);
    }
    ZOK_LOG_DEBUG << "RunJavaMethod end";
    return true;
}

}  // namespace Zok::Offload::Device
