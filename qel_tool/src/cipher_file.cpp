#include "cipher_file.h"

#include <cstdlib>

#include "key_store_lock.h"
#include "ruv_api.h"
#include "zok_file_replace.h"
#include "secret_wipe.h"

namespace Zok {
namespace {

// Every block is made in this domain.
constexpr uint32_t kDomain = 0;
constexpr unsigned kFailure = 1;

}  // namespace

unsigned WriteCipherFile(const void* plain, uint32_t plainLength, const std::string& path, CipherFileStep& failed)
{
    // Until the file is in place, no rotation may remove the key it is
    // encrypted with.
    KeyStoreLock storeLock;
    uint32_t cipherLength = 0;
    unsigned ret = RuvGetCipherDataLenEx(plainLength, &cipherLength);
    if (ret != 0) {
        failed = CipherFileStep::CIPHER_LENGTH;
        return ret;
    }
    const size_t capacity = cipherLength;
    auto* cipher = static_cast<unsigned char*>(malloc(capacity));
    if (cipher == nullptr) {
        failed = CipherFileStep::ALLOCATION;
        return kFailure;
    }
    ret = RuvEncryptEx(kDomain, RUV_ALG_AES256_GCM, static_cast<const unsigned char*>(plain), plainLength, cipher,
                       &cipherLength);
    if (ret != 0) {
        failed = CipherFileStep::ENCRYPTION;
    } else if (!ReplaceFileContent(path, cipher, cipherLength)) {
        failed = CipherFileStep::WRITE;
        ret = kFailure;
    } else {
        failed = CipherFileStep::DONE;
    }
    WipeAndFree(cipher, capacity);
    return ret;
}

}  // namespace Zok
