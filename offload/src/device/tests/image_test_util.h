// Image records and files for the image tests: the bytes of a built test
// object, the record that announces them, the digest name they are saved as;
// and the check used inside forked children.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "offload_image.h"
#include "offload_op_message.h"
#include "temp_dir.h"

// A checked step in a forked child, whose function returns 1 at the first
// failing step; the reason shows in the child's stderr, which the parent prints.
#define CHILD_CHECK(condition)                                                              \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #condition); \
            return 1;                                                                       \
        }                                                                                   \
    } while (0)

namespace ImageTest {

inline std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::string text = ZokTest::ReadFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::string Text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Size and SHA-256 of bytes; count and name empty.
inline Zok::Offload::Device::LoadImageInfo InfoFor(const std::vector<uint8_t>& bytes)
{
    Zok::Offload::Device::LoadImageInfo info{};
    info.size = static_cast<uint32_t>(bytes.size());
    Zok::Offload::GenMessageDigest({bytes.data(), bytes.size()}, info.md);
    return info;
}

// The file name an image of these bytes is saved under.
inline std::string DigestName(const std::vector<uint8_t>& bytes)
{
    Zok::Offload::Device::LoadImageInfo info = InfoFor(bytes);
    std::string name;
    Zok::Offload::MDToStr(info.md, name);
    return name;
}

}  // namespace ImageTest
