/*
 * Wraps a dynamic-loader handle. LoadImage opens the image path once and publishes the handle
 * through the loaded flag with release ordering. GetFunc reads that flag with acquire ordering
 * before calling dlsym, so a lookup sees either no image or a fully set handle.
 */
#include "image_for_c.h"

#include <dlfcn.h>

#include "zok_log.h"

namespace Zok::Offload::Device {

ImageForC::ImageForC(const LoadImageInfo& info) : OffloadImage(info) {}

ImageForC::~ImageForC() = default;

void ImageForC::Closer::operator()(void* handle) const
{
    // Runs when dlHandle is reset or destroyed while holding a handle.
    dlclose(handle);
}

void* ImageForC::GetFunc(const std::string& name)
{
    if (!loaded.load(std::memory_order_acquire)) {
        return nullptr;
    }
    return dlsym(dlHandle.get(), name.c_str());
}

ZokOffloadStatus ImageForC::LoadImage(uint64_t& result)
{
    if (loaded.load(std::memory_order_acquire)) {
        result = 0;
        return ZOK_SUCCESS;
    }
    void* handle = dlopen(GetPath().c_str(), RTLD_NOW);
    if (handle == nullptr) {
        const char* reason = dlerror();
        ZOK_LOG_ERROR << "Target library loading error: " << (reason != nullptr ? reason : "unknown");
        return ZOK_ERROR_IMAGE_LOAD;
    }
    dlHandle.reset(handle);
    loaded.store(true, std::memory_order_release);
    result = 0;
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload::Device
