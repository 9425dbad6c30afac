// C shared objects: loaded with the dynamic loader once the image file is in
// place; function lookups then resolve exported symbols in them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "offload_image.h"

namespace Zok::Offload::Device {

class ImageForC : public OffloadImage {
public:
    explicit ImageForC(const LoadImageInfo& info);
    ~ImageForC() override;

    // The symbol's address in the loaded object; null when it is not loaded
    // or does not export the name.
    void* GetFunc(const std::string& name) override;
    // dlopen with every symbol resolved now and none made global: 0 (also
    // when already loaded, without a second open) or 2405. result := 0.
    ZokOffloadStatus LoadImage(uint64_t& result) override;

private:
    struct Closer {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, Closer> dlHandle;
    // Set after dlHandle, so lookups from queue threads never see a half-made load.
    std::atomic<bool> loaded{false};
};

// A shared object installed on the device and never transferred (the device
// binding library): its owner sets the absolute path and marks it loaded.
class ImageForcLib final : public ImageForC {
public:
    using ImageForC::ImageForC;
};

}  // namespace Zok::Offload::Device
