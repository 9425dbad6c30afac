// libruv: blocks made under one key decrypt while that key stays in the store,
// and any change to a block is caught.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "posix_callbacks_support.h"
#include "ruv_api.h"
#include "temp_dir.h"

namespace {

// Fixture for the encryption tests. Each test gets its own temporary directory, a fresh
// registration and a store opened on two files there. Encrypt and Decrypt wrap the C calls so the
// tests work with vectors and strings.
class RuvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(KeylibTest::RegisterFresh(), 0u);
        // ASSERT inside SetUp ends the test before its body, so no test body runs without an
        // opened store.
        ASSERT_EQ(KeylibTest::OpenStore(dir.File("a"), dir.File("b")), 0u);
    }
    // Runs after every test, pass or fail, so each SetUp's RegisterFresh follows a finalize.
    void TearDown() override { PelkFinalizeEx(); }

    std::vector<unsigned char> Encrypt(const std::string& plain)
    {
        uint32_t length = 0;
        // The size is asked for first, so the block is allocated exactly as long as the encryption
        // will need.
        EXPECT_EQ(RuvGetCipherDataLenEx(static_cast<uint32_t>(plain.size()), &length), 0u);
        std::vector<unsigned char> block(length);
        // Every block is made in domain 0 with AES-256-GCM.
        EXPECT_EQ(RuvEncryptEx(0, RUV_ALG_AES256_GCM, reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<uint32_t>(plain.size()), block.data(), &length),
                  0u);
        // The length the call reports must match the one predicted for this plain text.
        EXPECT_EQ(length, block.size());
        return block;
    }
    unsigned Decrypt(const std::vector<unsigned char>& block, std::string& plain, uint32_t domain = 0)
    {
        // The 0xAA fill means any plain text in the result was written by the call itself.
        std::vector<unsigned char> out(block.size(), 0xAA);
        uint32_t length = static_cast<uint32_t>(out.size());
        unsigned rc = RuvDecryptEx(domain, block.data(), static_cast<uint32_t>(block.size()), out.data(), &length);
        // On failure the whole buffer is kept, not just the reported length, so the tests can
        // search all of it for leaked plain text.
        plain.assign(reinterpret_cast<const char*>(out.data()), rc == 0 ? length : out.size());
        return rc;
    }

    ZokTest::TempDir dir;
};

TEST_F(RuvTest, BlocksOfEveryLengthComeBack)
{
    // The lengths cover empty, shorter than one AES block, exactly one and two blocks, one byte
    // past two blocks, and a long text.
    for (size_t n : {0, 1, 15, 16, 32, 33, 1000}) {
        std::string plain(n, '\0');
        for (size_t i = 0; i < n; ++i) {
            plain[i] = static_cast<char>('a' + i % 26);
        }
        std::vector<unsigned char> block = Encrypt(plain);
        // Each block is 48 bytes longer than its plain text: 0 gives 48, 1000 gives 1048.
        EXPECT_EQ(block.size(), n + 48);
        std::string back;
        ASSERT_EQ(Decrypt(block, back), 0u) << n;
        EXPECT_EQ(back, plain);
    }
}

TEST_F(RuvTest, SamePlainTextGivesDifferentBlocks)
{
    // Encrypting the same text twice must give different blocks.
    EXPECT_NE(Encrypt("secret"), Encrypt("secret"));
}

TEST_F(RuvTest, OldBlocksDecryptUntilTheirKeyIsRemoved)
{
    std::vector<unsigned char> old = Encrypt("pass phrase");
    uint32_t id = 0;
    // Creates a second key in domain 0 and makes it active, so fresh is made under it while old
    // keeps the key active at SetUp.
    ASSERT_EQ(QelCreateMkEx(0, &id), 0u);
    ASSERT_EQ(QelActivateMk(0, id), 0u);
    std::vector<unsigned char> fresh = Encrypt("pass phrase");
    std::string back;
    ASSERT_EQ(Decrypt(old, back), 0u);
    EXPECT_EQ(back, "pass phrase");
    // The test relies on key 1 being the one old was made under. Removing it must turn old into
    // PELK_ERR_NO_KEY with none of its text in the buffer, while fresh still decrypts.
    ASSERT_EQ(QelRmvMk(0, 1), 0u);
    EXPECT_EQ(Decrypt(old, back), static_cast<unsigned>(PELK_ERR_NO_KEY));
    EXPECT_EQ(back.find("pass"), std::string::npos);
    ASSERT_EQ(Decrypt(fresh, back), 0u);
    EXPECT_EQ(back, "pass phrase");
}

TEST_F(RuvTest, AlteredBlocksAreRefusedAndLeaveNoPlainText)
{
    const std::vector<unsigned char> good = Encrypt("twelve chars");
    struct Case {
        const char* name;
        size_t offset;  // byte to change
        unsigned code;
    };
    // Each case flips one byte at an offset in the named field. Header fields report
    // PELK_ERR_FORMAT, the key id PELK_ERR_NO_KEY, and nonce, cipher text and tag PELK_ERR_AUTH.
    const Case cases[] = {
        {"magic", 0, PELK_ERR_FORMAT},         {"version", 4, PELK_ERR_FORMAT},
        {"algorithm", 6, PELK_ERR_FORMAT},     {"domain", 8, PELK_ERR_FORMAT},
        {"key id", 12, PELK_ERR_NO_KEY},       {"length", 16, PELK_ERR_FORMAT},
        {"nonce", 20, PELK_ERR_AUTH},          {"cipher text", 33, PELK_ERR_AUTH},
        {"tag", good.size() - 1, PELK_ERR_AUTH},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> bad = good;
        bad[c.offset] ^= 0x40;
        std::string back;
        EXPECT_EQ(Decrypt(bad, back), c.code) << c.name;
        // Whatever the error, the output buffer must not hold any part of the plain text.
        EXPECT_EQ(back.find("twelve"), std::string::npos) << c.name;
    }
    std::vector<unsigned char> shorter(good.begin(), good.end() - 1);
    std::vector<unsigned char> longer = good;
    longer.push_back(0);
    std::string back;
    // A block one byte short or one byte long is refused as badly formed, though no header byte
    // was changed.
    EXPECT_EQ(Decrypt(shorter, back), static_cast<unsigned>(PELK_ERR_FORMAT));
    EXPECT_EQ(Decrypt(longer, back), static_cast<unsigned>(PELK_ERR_FORMAT));
    // Asking for domain 1 with a block made in domain 0 is a format error, not a key error.
    EXPECT_EQ(Decrypt(good, back, 1), static_cast<unsigned>(PELK_ERR_FORMAT));
}

TEST_F(RuvTest, BuffersAndArgumentsAreChecked)
{
    std::vector<unsigned char> block = Encrypt("abc");
    unsigned char small[2];
    uint32_t length = sizeof(small);
    EXPECT_EQ(RuvDecryptEx(0, block.data(), static_cast<uint32_t>(block.size()), small, &length),
              static_cast<unsigned>(PELK_ERR_BUFFER));
    unsigned char out[64];
    // For "abc" the block needs 3 + 48 = 51 bytes, so 50 is one byte short.
    length = 50;
    EXPECT_EQ(RuvEncryptEx(0, RUV_ALG_AES256_GCM, reinterpret_cast<const unsigned char*>("abc"), 3, out, &length),
              static_cast<unsigned>(PELK_ERR_BUFFER));
    // The length stays 64 for the domain-4 call as well, so that call fails only on its domain.
    length = sizeof(out);
    // Algorithm 1 is refused with PELK_ERR_ALGORITHM.
    EXPECT_EQ(RuvEncryptEx(0, 1, reinterpret_cast<const unsigned char*>("abc"), 3, out, &length),
              static_cast<unsigned>(PELK_ERR_ALGORITHM));
    EXPECT_EQ(RuvEncryptEx(4, RUV_ALG_AES256_GCM, reinterpret_cast<const unsigned char*>("abc"), 3, out, &length),
              static_cast<unsigned>(PELK_ERR_NO_KEY));
    uint32_t cipherLength = 0;
    // One byte over the maximum plain length and a null output pointer are both parameter errors.
    EXPECT_EQ(RuvGetCipherDataLenEx(RUV_MAX_PLAIN_LEN + 1, &cipherLength), static_cast<unsigned>(PELK_ERR_PARAM));
    EXPECT_EQ(RuvGetCipherDataLenEx(3, nullptr), static_cast<unsigned>(PELK_ERR_PARAM));
}

}  // namespace
