// The exported calls of libruv: AES-256-GCM blocks under libqel's master keys.
#include "ruv_api.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "cipher_block.h"
#include "keylib_internal.h"
#include "keylib_secret.h"

using namespace Keylib;

namespace {

// Module name attached to every log line this file writes.
constexpr const char* kModule = "ruv";
// The active master key of the domain.
constexpr uint32_t kActiveKey = 0;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Hands one error line to KeylibLog at error level; callers build the text as a std::string so
// lengths and codes can be spliced in.
void LogError(const char* function, unsigned line, const std::string& text)
{
    KeylibLog(QLT_LOG_ERROR, kModule, function, line, text.c_str());
}

// Stamps each message with the calling function's name and the line of the call, not those of
// LogError.
#define RUV_ERROR(text) LogError(__func__, __LINE__, (text))

// Carries one encryption through KeylibUseKey's untyped context into Seal. block must already hold
// plainLength plus kBlockOverhead bytes, and the random nonce is written at kBlockNonceOffset
// before Seal runs.
struct SealJob {
    uint32_t domain;
    const unsigned char* plain;
    uint32_t plainLength;
    unsigned char* block;
};

// Carries one decryption into Open. plainLength comes from the block head after RuvDecryptEx has
// checked it against the caller's buffer, and plain receives exactly that many bytes.
struct OpenJob {
    const unsigned char* block;
    uint32_t plainLength;
    unsigned char* plain;
};

// Initialises in two rounds because the nonce length has to be set after the cipher is chosen and
// before the key and nonce are loaded. Any failing step yields an empty context, which Seal and
// Open turn into PELK_ERR_CRYPTO.
CipherCtx NewGcm(const unsigned char* key, const unsigned char* nonce, bool encrypt)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (ctx == nullptr || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kBlockNonceLength), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, nonce, encrypt) != 1) {
        return CipherCtx(nullptr, EVP_CIPHER_CTX_free);
    }
    return ctx;
}

// Runs the head as associated data and the body through the cipher.
bool RunGcm(EVP_CIPHER_CTX* ctx, const unsigned char* head, const unsigned char* in, uint32_t length,
            unsigned char* out)
{
    int moved = 0;
    // With a null output the head goes in as associated data only, so changing any head byte, the
    // key id or the length included, fails the tag. An empty body is skipped, which also keeps a
    // null plain pointer of length zero away from OpenSSL.
    if (EVP_CipherUpdate(ctx, nullptr, &moved, head, static_cast<int>(kBlockHeadLength)) != 1) {
        return false;
    }
    return length == 0 || EVP_CipherUpdate(ctx, out, &moved, in, static_cast<int>(length)) == 1;
}

unsigned Seal(const KeylibKeyView* key, void* context)
{
    auto* job = static_cast<SealJob*>(context);
    // Records the concrete id of the key handed in rather than the selector 0, so decryption can
    // ask for this exact key after the domain has moved on to another.
    BlockHead head{RUV_ALG_AES256_GCM, key->domain, key->keyId, job->plainLength};
    WriteBlockHead(head, job->block);
    unsigned char* body = job->block + kBlockHeadLength;
    CipherCtx ctx = NewGcm(key->material, job->block + kBlockNonceOffset, true);
    int moved = 0;
    // Ciphertext follows the head and the tag follows the ciphertext: with 100 plain bytes the tag
    // starts 100 bytes after the head. The final call writes nothing in GCM but has to run before
    // the tag can be read.
    if (ctx == nullptr || !RunGcm(ctx.get(), job->block, job->plain, job->plainLength, body) ||
        EVP_EncryptFinal_ex(ctx.get(), body + job->plainLength, &moved) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBlockTagLength),
                            body + job->plainLength) != 1) {
        return PELK_ERR_CRYPTO;
    }
    return PELK_OK;
}

unsigned Open(const KeylibKeyView* key, void* context)
{
    auto* job = static_cast<OpenJob*>(context);
    const unsigned char* body = job->block + kBlockHeadLength;
    // The tag is copied out of the const block because setting it takes a writable pointer.
    unsigned char tag[kBlockTagLength];
    for (size_t i = 0; i < kBlockTagLength; ++i) {
        tag[i] = body[job->plainLength + i];
    }
    CipherCtx ctx = NewGcm(key->material, job->block + kBlockNonceOffset, false);
    if (ctx == nullptr || !RunGcm(ctx.get(), job->block, body, job->plainLength, job->plain) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBlockTagLength), tag) != 1) {
        return PELK_ERR_CRYPTO;
    }
    int moved = 0;
    // Only the tag check at this last step gives PELK_ERR_AUTH; setup failures give
    // PELK_ERR_CRYPTO. Until here the bytes in plain are unverified.
    return EVP_DecryptFinal_ex(ctx.get(), job->plain + job->plainLength, &moved) == 1 ? PELK_OK : PELK_ERR_AUTH;
}

}  // namespace

extern "C" {

// Block size for a plain length, plainLength plus kBlockOverhead. A null out pointer or a length
// above RUV_MAX_PLAIN_LEN is refused and leaves *cipherLength alone.
unsigned RuvGetCipherDataLenEx(uint32_t plainLength, uint32_t* cipherLength)
{
    if (cipherLength == nullptr || plainLength > RUV_MAX_PLAIN_LEN) {
        return PELK_ERR_PARAM;
    }
    *cipherLength = plainLength + static_cast<uint32_t>(kBlockOverhead);
    return PELK_OK;
}

unsigned RuvEncryptEx(uint32_t domain, uint32_t algorithm, const unsigned char* plain, uint32_t plainLength,
                      unsigned char* cipher, uint32_t* cipherLength)
{
    if (algorithm != RUV_ALG_AES256_GCM) {
        RUV_ERROR("unsupported algorithm " + std::to_string(algorithm));
        return PELK_ERR_ALGORITHM;
    }
    // A null plain pointer is accepted only for an empty plain text.
    if (cipher == nullptr || cipherLength == nullptr || (plain == nullptr && plainLength > 0) ||
        plainLength > RUV_MAX_PLAIN_LEN) {
        return PELK_ERR_PARAM;
    }
    uint32_t needed = plainLength + static_cast<uint32_t>(kBlockOverhead);
    // *cipherLength is the buffer's capacity on entry and the block's size on success; a short
    // buffer is refused before anything is written.
    if (*cipherLength < needed) {
        RUV_ERROR("cipher buffer of " + std::to_string(*cipherLength) + " bytes, " + std::to_string(needed) +
                  " needed");
        return PELK_ERR_BUFFER;
    }
    // A fresh nonce per block, written into the output before the key is looked up; Seal reads it
    // from there.
    unsigned rc = KeylibRandom(cipher + kBlockNonceOffset, kBlockNonceLength);
    if (rc == PELK_OK) {
        SealJob job{domain, plain, plainLength, cipher};
        rc = KeylibUseKey(domain, kActiveKey, Seal, &job);
    }
    if (rc != PELK_OK) {
        // Clears the whole block range so no head or partial ciphertext is left behind after a
        // failure.
        Wipe(cipher, needed);
        RUV_ERROR("encryption failed, code " + std::to_string(rc));
        return rc;
    }
    *cipherLength = needed;
    return PELK_OK;
}

unsigned RuvDecryptEx(uint32_t domain, const unsigned char* cipher, uint32_t cipherLength, unsigned char* plain,
                      uint32_t* plainLength)
{
    if (cipher == nullptr || plain == nullptr || plainLength == nullptr) {
        return PELK_ERR_PARAM;
    }
    BlockHead head;
    // The head has to parse from the given bytes and name both GCM and the caller's domain before
    // any key is looked up.
    if (!ReadBlockHead(cipher, cipherLength, head) || head.algorithm != RUV_ALG_AES256_GCM ||
        head.domain != domain) {
        RUV_ERROR("not a cipher block of domain " + std::to_string(domain));
        return PELK_ERR_FORMAT;
    }
    if (*plainLength < head.plainLength) {
        RUV_ERROR("plain buffer of " + std::to_string(*plainLength) + " bytes, " +
                  std::to_string(head.plainLength) + " needed");
        return PELK_ERR_BUFFER;
    }
    // Seal always records a concrete key id, so a block naming 0, which selects the active key,
    // cannot be one it wrote.
    if (head.keyId == kActiveKey) {
        return PELK_ERR_FORMAT;
    }
    OpenJob job{cipher, head.plainLength, plain};
    unsigned rc = KeylibUseKey(domain, head.keyId, Open, &job);
    if (rc != PELK_OK) {
        // The updates wrote unverified text before a failing tag check, so the plain range is
        // cleared.
        Wipe(plain, head.plainLength);
        RUV_ERROR("decryption with master key " + std::to_string(head.keyId) + " failed, code " +
                  std::to_string(rc));
        return rc;
    }
    *plainLength = head.plainLength;
    return PELK_OK;
}

}  // extern "C"

