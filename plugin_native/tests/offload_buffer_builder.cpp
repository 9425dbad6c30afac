/*
 * Builds an offload buffer in an owned, zero-filled byte vector, sized and laid out by the jni
 * layout helpers, and copies a call's result bytes back out of the out part.
 */
#include "offload_buffer_builder.h"

#include "offload_buffer_layout.h"

namespace ZokTest {

OffloadBufferBuilder::OffloadBufferBuilder(const std::string& first, const std::string& second,
                                           const std::vector<uint8_t>& args)
{
    int32_t inLen = 0;
    int32_t total = 0;
    // The helper reports the in part's length and the whole buffer's total, which sets the
    // vector's size.
    jni::OffloadBufferSizes(first.size(), second.size(), args.size(), inLen, total);
    bytes_.assign(static_cast<size_t>(total), 0);
    int32_t outOffset = 0;
    jni::LayOutOffloadBuffer(bytes_.data(), total, first.c_str(), static_cast<int32_t>(first.size()), second.c_str(),
                             static_cast<int32_t>(second.size()), args.data(), static_cast<int32_t>(args.size()),
                             outOffset);
    // The layout reports where the out part begins; it is kept as an offset into bytes_.
    outOffset_ = static_cast<size_t>(outOffset);
}

std::vector<uint8_t> ResultBytes(const OffloadOutTy* out)
{
    // A length of zero or below, or a zero result address, gives no bytes.
    if (out->length <= 0 || out->result == 0) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(out->result);
    return std::vector<uint8_t>(bytes, bytes + out->length);
}

}  // namespace ZokTest
