/*
 * Holds master keys in memory and converts them to and from the digest-protected file format.
 * Serialize writes the head, one fixed record per key and a SHA-256 over both. Parse checks magic,
 * version, count and digest, then rebuilds the store record by record through Find, Active and
 * Add, so the format's rules are enforced while reading. Key bytes are wiped whenever a store or a
 * temporary copy of a key goes away.
 */
#include "key_store.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "qel_api.h"

namespace Keylib {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'K', 'S', 'F'};
constexpr uint16_t kVersion = 1;
constexpr size_t kHeadLength = 24;
constexpr size_t kRecordLength = 20 + kMasterKeyLength;
constexpr size_t kDigestLength = SHA256_DIGEST_LENGTH;

bool StatusKnown(uint32_t status)
{
    return status == QEL_MK_ACTIVE || status == QEL_MK_INACTIVE;
}

void WipeKeys(std::vector<MasterKey>& keys)
{
    for (MasterKey& key : keys) {
        Wipe(key.material.data(), key.material.size());
    }
}

}  // namespace

KeyStore::~KeyStore()
{
    WipeKeys(keys);
}

KeyStore& KeyStore::operator=(KeyStore&& other) noexcept
{
    if (this != &other) {
        WipeKeys(keys);
        generation = other.generation;
        nextKeyId = other.nextKeyId;
        keys = std::move(other.keys);
    }
    return *this;
}

void KeyStore::Add(const MasterKey& key)
{
    // When the vector is full, the keys are copied into storage reserved for exactly one more key,
    // and the old storage is wiped before it is freed. The push_back below therefore finds room
    // and never reallocates with key bytes left in released memory.
    if (keys.size() == keys.capacity()) {
        std::vector<MasterKey> grown;
        grown.reserve(keys.size() + 1);
        grown = keys;
        WipeKeys(keys);
        keys.swap(grown);
    }
    keys.push_back(key);
}

MasterKey* KeyStore::Find(uint32_t domain, uint32_t id)
{
    // The non-const overload reuses the const search; the object itself is non-const.
    return const_cast<MasterKey*>(static_cast<const KeyStore&>(*this).Find(domain, id));
}

const MasterKey* KeyStore::Find(uint32_t domain, uint32_t id) const
{
    for (const MasterKey& key : keys) {
        if (key.domain == domain && key.id == id) {
            return &key;
        }
    }
    return nullptr;
}

bool KeyStore::Precedes(const KeyStore& later) const
{
    // Example: a store at generation 4 with nextKeyId 7 precedes only a later store with
    // generation 5 or more and nextKeyId 7 or more.
    if (later.generation <= generation || later.nextKeyId < nextKeyId) {
        return false;
    }
    for (const MasterKey& key : keys) {
        const MasterKey* kept = later.Find(key.domain, key.id);
        // Status is not compared, so switching which key is active still counts as the library's
        // own step. Key bytes are compared with a constant-time compare.
        bool removed = kept == nullptr && key.status == QEL_MK_INACTIVE;
        bool unchanged = kept != nullptr && kept->createDay == key.createDay && kept->expireDay == key.expireDay &&
                         CRYPTO_memcmp(kept->material.data(), key.material.data(), kMasterKeyLength) == 0;
        if (!removed && !unchanged) {
            return false;
        }
    }
    return true;
}

MasterKey* KeyStore::Active(uint32_t domain)
{
    for (MasterKey& key : keys) {
        if (key.domain == domain && key.status == QEL_MK_ACTIVE) {
            return &key;
        }
    }
    return nullptr;
}

void KeyStore::Erase(uint32_t domain, uint32_t id)
{
    auto it = std::find_if(keys.begin(), keys.end(),
                           [&](const MasterKey& key) { return key.domain == domain && key.id == id; });
    if (it != keys.end()) {
        Wipe(it->material.data(), it->material.size());
        keys.erase(it);
    }
}

SecretBytes KeyStore::Serialize() const
{
    // The size is 24 + 52 per key + 32, so two keys give 160 bytes.
    SecretBytes out(kHeadLength + kRecordLength * keys.size() + kDigestLength);
    uint8_t* p = out.data();
    std::memcpy(p, kMagic, sizeof(kMagic));
    PutLe<uint16_t>(p + 4, kVersion);
    PutLe<uint16_t>(p + 6, 0);
    PutLe<uint64_t>(p + 8, generation);
    PutLe<uint32_t>(p + 16, nextKeyId);
    PutLe<uint32_t>(p + 20, static_cast<uint32_t>(keys.size()));
    p += kHeadLength;
    for (const MasterKey& key : keys) {
        PutLe<uint32_t>(p, key.domain);
        PutLe<uint32_t>(p + 4, key.id);
        PutLe<uint32_t>(p + 8, key.status);
        PutLe<uint32_t>(p + 12, key.createDay);
        PutLe<uint32_t>(p + 16, key.expireDay);
        std::memcpy(p + 20, key.material.data(), kMasterKeyLength);
        p += kRecordLength;
    }
    // p now points just past the last record, so the digest covers the head and records and fills
    // the final 32 bytes.
    SHA256(out.data(), static_cast<size_t>(p - out.data()), p);
    return out;
}

bool KeyStore::Parse(const uint8_t* data, size_t length)
{
    if (data == nullptr || length < kHeadLength + kDigestLength || std::memcmp(data, kMagic, sizeof(kMagic)) != 0 ||
        GetLe<uint16_t>(data + 4) != kVersion) {
        return false;
    }
    uint32_t count = GetLe<uint32_t>(data + 20);
    // Checking the count before multiplying limits body to 24 + 52 * 1024 bytes.
    if (count > kMaxKeys) {
        return false;
    }
    size_t body = kHeadLength + kRecordLength * count;
    if (length < body + kDigestLength) {
        return false;
    }
    uint8_t digest[kDigestLength];
    SHA256(data, body, digest);
    if (std::memcmp(digest, data + body, kDigestLength) != 0) {
        return false;
    }
    // Building into a local store leaves this one unchanged on any failure.
    KeyStore parsed;
    parsed.generation = GetLe<uint64_t>(data + 8);
    parsed.nextKeyId = GetLe<uint32_t>(data + 16);
    parsed.keys.reserve(count);
    const uint8_t* p = data + kHeadLength;
    for (uint32_t i = 0; i < count; ++i, p += kRecordLength) {
        MasterKey key;
        key.domain = GetLe<uint32_t>(p);
        key.id = GetLe<uint32_t>(p + 4);
        key.status = GetLe<uint32_t>(p + 8);
        key.createDay = GetLe<uint32_t>(p + 12);
        key.expireDay = GetLe<uint32_t>(p + 16);
        std::memcpy(key.material.data(), p + 20, kMasterKeyLength);
        bool duplicate = parsed.Find(key.domain, key.id) != nullptr;
        // A domain may hold at most one active key, which Active relies on when it returns the
        // first match.
        bool secondActive = key.status == QEL_MK_ACTIVE && parsed.Active(key.domain) != nullptr;
        // Ids handed out by NewKey start at 1 and stay below nextKeyId, so a record outside that
        // range is rejected.
        bool stale = key.id == 0 || key.id >= parsed.nextKeyId;
        if (duplicate || secondActive || stale || !StatusKnown(key.status)) {
            Wipe(key.material.data(), key.material.size());
            return false;
        }
        parsed.Add(key);
        Wipe(key.material.data(), key.material.size());
    }
    *this = std::move(parsed);
    return true;
}

}  // namespace Keylib
