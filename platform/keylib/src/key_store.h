// The key store's content and its file format.
//
// File layout (little-endian), version 1:
//   0   4  magic "QKSF"
//   4   2  format version (1)
//   6   2  reserved, 0
//   8   8  generation: raised by every write, so the newer of two files wins
//   16  4  next key id
//   20  4  key count n (at most kMaxKeys)
//   24  n records of 52 bytes: domain, key id, status, create day,
//          expire day (u32 each), 32 key bytes
//   24 + 52n  32  SHA-256 of everything before it
// Bytes after the digest are ignored, so a file needs no truncation.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "keylib_secret.h"

namespace Keylib {

// AES-256 key size.
constexpr size_t kMasterKeyLength = 32;
// Keeps a damaged count from asking for absurd allocations.
constexpr uint32_t kMaxKeys = 1024;

struct MasterKey {
    uint32_t domain = 0;
    uint32_t id = 0;
    uint32_t status = 0;
    uint32_t createDay = 0;
    uint32_t expireDay = 0;
    std::array<uint8_t, kMasterKeyLength> material{};
};

class KeyStore {
public:
    // Fields are public: the store is a plain record with format rules.
    KeyStore() = default;
    ~KeyStore();
    KeyStore(KeyStore&&) = default;
    // Wipes the keys it replaces.
    KeyStore& operator=(KeyStore&& other) noexcept;
    KeyStore(const KeyStore&) = delete;
    KeyStore& operator=(const KeyStore&) = delete;

    uint64_t generation = 0;
    uint32_t nextKeyId = 1;
    std::vector<MasterKey> keys;

    MasterKey* Find(uint32_t domain, uint32_t id);
    const MasterKey* Find(uint32_t domain, uint32_t id) const;
    MasterKey* Active(uint32_t domain);
    // Appends a key; a growing vector never leaves unwiped copies behind.
    void Add(const MasterKey& key);
    // Removes the key and wipes its bytes.
    void Erase(uint32_t domain, uint32_t id);

    // Whether later can have grown out of this store by the library's own
    // steps: it is newer, and every key of this one is in it unchanged or
    // was inactive here (only inactive keys are removed). A store that fails
    // this is another store, or lacks a key that cipher files may still need.
    bool Precedes(const KeyStore& later) const;

    SecretBytes Serialize() const;
    // False (and the store untouched) when data is not an intact store of a
    // version we read.
    bool Parse(const uint8_t* data, size_t length);
};

}  // namespace Keylib
