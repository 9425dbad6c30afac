// Offload buffers laid out by the host's layout code, for tests of the
// device call-out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "offload_buffer.h"

namespace ZokTest {

class OffloadBufferBuilder {
public:
    OffloadBufferBuilder(const std::string& first, const std::string& second, const std::vector<uint8_t>& args);

    OffloadInTy* In() { return reinterpret_cast<OffloadInTy*>(bytes_.data()); }
    OffloadOutTy* Out() { return reinterpret_cast<OffloadOutTy*>(bytes_.data() + outOffset_); }
    size_t Size() const { return bytes_.size(); }
    size_t OutOffset() const { return outOffset_; }

private:
    std::vector<char> bytes_;
    size_t outOffset_;
};

// The result bytes an out part names (empty when it names none).
std::vector<uint8_t> ResultBytes(const OffloadOutTy* out);

}  // namespace ZokTest
