#include "offload_buffer_builder.h"

#include <cstring>

namespace ZokTest {

OffloadBufferBuilder::OffloadBufferBuilder(const std::string& first, const std::string& second,
                                           const std::vector<uint8_t>& args)
{
    size_t inLen = first.size() + 1 + second.size() + 1 + args.size();
    bytes_.assign(inLen + kOffloadBufferOverhead, 0);
    outOffset_ = kOffloadInHeaderSize + inLen;
    OffloadInTy* in = In();
    in->magic = kOffloadInMagic;
    in->len1 = static_cast<int32_t>(first.size() + 1);
    in->len2 = static_cast<int32_t>(second.size() + 1);
    in->argsLen = static_cast<int32_t>(args.size());
    std::memcpy(in->data, first.c_str(), first.size() + 1);
    std::memcpy(in->data + in->len1, second.c_str(), second.size() + 1);
    if (!args.empty()) {
        std::memcpy(in->data + in->len1 + in->len2, args.data(), args.size());
    }
    OffloadOutTy* out = Out();
    out->magic = kOffloadOutMagic;
    out->length = kOutLengthUnread;
    out->result = 0;
    out->clean = 0;
}

std::vector<uint8_t> ResultBytes(const OffloadOutTy* out)
{
    if (out->length <= 0 || out->result == 0) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(out->result);
    return std::vector<uint8_t>(bytes, bytes + out->length);
}

}  // namespace ZokTest
