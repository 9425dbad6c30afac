/*
 * Builds the JVM's option list and creates the JVM. LoadImage splits jvm_config on spaces and
 * builds the class-path option from the image path and jvm_classpath. CreateJavaVM then puts the
 * encoding option first, the class path second and the split pieces after them before calling
 * CreateJvm. The handle is stored only when creation succeeds, so after a failure jvm stays null
 * and a later LoadImage tries again. The destructor passes that same atomic to DestroyJvm.
 */
#include "image_for_java.h"

#include <algorithm>

#include "zok_common_config.h"
#include "zok_log.h"
#include "zok_util.h"

namespace Zok::Offload::Device {
namespace {

constexpr const char* kEncodingOption = "-Dfile.encoding=UTF-8";

}  // namespace

ImageForJAVA::ImageForJAVA(const LoadImageInfo& info) : OffloadImage(info) {}

ImageForJAVA::~ImageForJAVA()
{
    DestroyJvm(jvm);
    ZOK_LOG_DEBUG << "~ImageForJAVA end";
}

ZokOffloadStatus ImageForJAVA::LoadImage(uint64_t& /* result */)
{
    if (jvm.load() != nullptr) {
        ZOK_LOG_WARN << "JVM already running";
        return ZOK_SUCCESS;
    }
    std::string jvmConfig = ZokCommonGetStringValue(TARGET_CONFIG_JVM_CONFIG);
    if (!jvmConfig.empty() && jvmConfig.size() <= kJvmConfigMaxLen) {
        ZOK_LOG_DEBUG << "jvmConfig: " << jvmConfig;
    } else {
        ZOK_LOG_DEBUG << "jvmConfig is empty or or longer than " << kJvmConfigMaxLen;
    }
    std::vector<std::string> pieces;
    int count = Utils::Split(jvmConfig, " ", pieces);
    ZOK_LOG_DEBUG << "jvmConfig configLen is " << count;

    std::string classPath = JvmClassPathOption(GetPath(), ZokCommonGetStringValue(TARGET_CONFIG_JVM_CLASSPATH));
    ZOK_LOG_DEBUG << "jar file path: " << classPath;
    return CreateJavaVM(classPath, pieces, count);
}

ZokOffloadStatus ImageForJAVA::CreateJavaVM(const std::string& classPathOption,
                                            const std::vector<std::string>& options, int count)
{
    std::vector<std::string> all{kEncodingOption, classPathOption};
    // A negative count uses no pieces, and a count above the vector's size is capped; for example,
    // count 5 with 3 pieces uses 3.
    size_t used = std::min(options.size(), static_cast<size_t>(std::max(count, 0)));
    for (size_t i = 0; i < used; ++i) {
        ZOK_LOG_DEBUG << "jvmConfig[" << i << "]:is " << options[i];
        all.push_back(options[i]);
    }
    JvmHandle created = nullptr;
    int ret = CreateJvm(all, created);
    if (ret != 0) {
        ZOK_LOG_ERROR << "JVM start failed res: " << ret;
        return ZOK_ERROR_IMAGE_LOAD;
    }
    ZOK_LOG_INFO << "JVM start success";
    jvm.store(created);
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload::Device
