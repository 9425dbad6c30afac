// The key-store file format: what parses, and every kind of damage that must not.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "../src/key_store.h"
#include "qel_api.h"

namespace {

using Keylib::KeyStore;
using Keylib::MasterKey;

// Three keys with ids 1 to 3: key 3 sits in domain 5 and keys 1 and 2 in domain 0, key 2 is the
// only active one, and each key's material is filled with its own id, so neighbouring records
// differ in every field.
KeyStore SampleStore()
{
    KeyStore store;
    store.generation = 7;
    store.nextKeyId = 4;
    for (uint32_t id = 1; id <= 3; ++id) {
        MasterKey key;
        key.domain = id == 3 ? 5 : 0;
        key.id = id;
        key.status = id == 2 ? QEL_MK_ACTIVE : QEL_MK_INACTIVE;
        key.createDay = 20000 + id;
        key.expireDay = 20180 + id;
        key.material.fill(static_cast<uint8_t>(id));
        store.Add(key);
    }
    return store;
}

// Copies the serialized bytes into a std::string so tests can slice, append and change single
// bytes.
std::string Bytes(const KeyStore& store)
{
    Keylib::SecretBytes bytes = store.Serialize();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Parses into a fresh store and reports only success or failure.
bool Parses(const std::string& bytes)
{
    KeyStore store;
    return store.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Expected values follow from SampleStore: key 1 expires on day 20180 + 1, key 3's material is all
// 3s, and domain 5 has no active key because key 3 is inactive.
TEST(KeyStoreFormat, RoundTripKeepsEveryField)
{
    std::string bytes = Bytes(SampleStore());
    KeyStore parsed;
    ASSERT_TRUE(parsed.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(parsed.generation, 7u);
    EXPECT_EQ(parsed.nextKeyId, 4u);
    ASSERT_EQ(parsed.keys.size(), 3u);
    EXPECT_EQ(parsed.keys[2].domain, 5u);
    EXPECT_EQ(parsed.keys[1].status, static_cast<uint32_t>(QEL_MK_ACTIVE));
    EXPECT_EQ(parsed.keys[0].expireDay, 20181u);
    EXPECT_EQ(parsed.keys[2].material[31], 3);
    EXPECT_EQ(parsed.Active(0)->id, 2u);
    EXPECT_EQ(parsed.Active(5), nullptr);
}

TEST(KeyStoreFormat, BytesAfterTheDigestAreIgnored)
{
    // Files are rewritten without truncation, so a shorter store may be
    // followed by the tail of an older, longer one.
    EXPECT_TRUE(Parses(Bytes(SampleStore()) + std::string(100, 'x')));
}

TEST(KeyStoreFormat, DamageIsRefusedAndLeavesTheStoreAlone)
{
    const std::string good = Bytes(SampleStore());
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Changing one bit anywhere leaves a checksum that no longer matches.
    auto flip = [&](size_t offset) {
        std::string bad = good;
        bad[offset] = static_cast<char>(bad[offset] ^ 0x01);
        return bad;
    };
    auto withDigest = [](std::string body) {
        // A well-formed checksum over a body that breaks a rule.
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
        return body + std::string(reinterpret_cast<char*>(digest), sizeof(digest));
    };
    // The last 32 bytes are the SHA-256 digest. The offsets below treat the body as a 24-byte head
    // followed by 52-byte records, so 24 + 52 is where key 2's record starts.
    std::string body = good.substr(0, good.size() - 32);
    std::string secondActive = body;
    secondActive[24 + 8] = 0;  // key 1 active beside key 2
    std::string duplicateId = body;
    duplicateId[24 + 52 + 4] = 1;  // key 2 renamed to 1
    std::string idBeyondNext = body;
    idBeyondNext[16] = 2;  // next id 2 while key 3 exists
    std::string countTooLarge = body;
    countTooLarge[21] = 0x10;  // 4099 keys
    std::string version2 = body;
    version2[4] = 2;
    const Case cases[] = {
        {"empty", ""},
        {"truncated head", good.substr(0, 20)},
        {"truncated records", good.substr(0, good.size() - 40)},
        {"bad magic", flip(0)},
        {"flipped generation", flip(8)},
        {"flipped key byte", flip(24 + 52 + 30)},
        {"flipped digest", flip(good.size() - 1)},
        {"future version", withDigest(version2)},
        {"two active keys", withDigest(secondActive)},
        {"duplicate id", withDigest(duplicateId)},
        {"id not below next id", withDigest(idBeyondNext)},
        {"count above limit", withDigest(countTooLarge)},
    };
    // Each case parses into an already filled store, and a refused parse has to leave its keys and
    // generation exactly as they were.
    for (const Case& c : cases) {
        KeyStore store = SampleStore();
        EXPECT_FALSE(store.Parse(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size())) << c.name;
        EXPECT_EQ(store.keys.size(), 3u) << c.name;
        EXPECT_EQ(store.generation, 7u) << c.name;
    }
}

TEST(KeyStoreFormat, EraseRemovesOnlyTheNamedKey)
{
    KeyStore store = SampleStore();
    // Erase takes domain then id; domain 0 with id 9 names no key and must remove nothing, while
    // the check on key 1 shows the first erase took only key 3.
    store.Erase(5, 3);
    store.Erase(0, 9);
    ASSERT_EQ(store.keys.size(), 2u);
    EXPECT_EQ(store.Find(5, 3), nullptr);
    EXPECT_NE(store.Find(0, 1), nullptr);
}

}  // namespace
