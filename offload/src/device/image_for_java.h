// Java jars: loading one creates the executor's JVM with the jar on its class
// path; destroying the image shuts that JVM down. The image attaches no
// thread and calls no Java code: the device binding library does that.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "jvm_runtime.h"
#include "offload_image.h"

namespace Zok::Offload::Device {

// jvm_config values longer than this are still used; only the log line differs.
constexpr size_t kJvmConfigMaxLen = 512;

class ImageForJAVA : public OffloadImage {
public:
    explicit ImageForJAVA(const LoadImageInfo& info);
    // Shuts down the JVM this image created (see DestroyJvm).
    ~ImageForJAVA() override;

    // Creates the JVM from "executor.conf"'s jvm_config and jvm_classpath:
    // 0 (also when this image already created it) or 2405. result untouched.
    ZokOffloadStatus LoadImage(uint64_t& result) override;

protected:
    // Starts the JVM with the encoding option, classPathOption and the first
    // count entries of options: 0 or 2405.
    ZokOffloadStatus CreateJavaVM(const std::string& classPathOption, const std::vector<std::string>& options,
                                  int count);

private:
    // The JVM this image created; cleared again by a finished shutdown.
    std::atomic<JvmHandle> jvm{nullptr};
};

// The Java image of a process that already runs inside a JVM: loaded from
// the start, so it never creates or shuts down a JVM.
class ImageForJavaLib final : public ImageForJAVA {
public:
    explicit ImageForJavaLib(const LoadImageInfo& info) : ImageForJAVA(info) { SetLoaded(); }
};

}  // namespace Zok::Offload::Device
