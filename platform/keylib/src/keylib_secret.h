// Key material and decrypted bytes live in buffers that are wiped before
// their memory is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Keylib {

// The one wipe of this library; the compiler may not drop it.
void Wipe(void* data, size_t length);

// A byte buffer that wipes itself when it ends. Its size is fixed when it is
// made, so no reallocation leaves a stray copy behind.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size) : bytes(size) {}
    ~SecretBytes() { Wipe(bytes.data(), bytes.size()); }
    SecretBytes(SecretBytes&& other) noexcept : bytes(std::move(other.bytes)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept
    {
        if (this != &other) {
            Wipe(bytes.data(), bytes.size());
            bytes = std::move(other.bytes);
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    uint8_t* data() { return bytes.data(); }
    const uint8_t* data() const { return bytes.data(); }
    size_t size() const { return bytes.size(); }
    bool empty() const { return bytes.empty(); }

private:
    std::vector<uint8_t> bytes;
};

}  // namespace Keylib
