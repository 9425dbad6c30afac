// libruv: encryption of small blocks under the master keys of libqel.
//
// A cipher block is self-contained: it names its format version, algorithm,
// domain and master-key id, so it decrypts as long as that key stays in the
// store, also after another key became active. Algorithm 9 is AES-256-GCM;
// the block's head is authenticated with it.
#pragma once

#include <stdint.h>

#include "qel_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// AES-256-GCM with a fresh 96-bit nonce per block.
#define RUV_ALG_AES256_GCM 9u
// Largest plain text one block carries.
#define RUV_MAX_PLAIN_LEN (16u * 1024u * 1024u)

// The size of the block that RuvEncryptEx makes of plainLength bytes.
PELK_API unsigned RuvGetCipherDataLenEx(uint32_t plainLength, uint32_t* cipherLength);

// Encrypts under the domain's active master key. *cipherLength holds the
// capacity of cipher on entry and the block's length on return.
PELK_API unsigned RuvEncryptEx(uint32_t domain, uint32_t algorithm, const unsigned char* plain,
                               uint32_t plainLength, unsigned char* cipher, uint32_t* cipherLength);

// Turns a block back into its plain text, which is always shorter than the
// block. *plainLength holds the capacity of plain on entry and the plain
// length on return. When the block is altered, plain is left zeroed.
PELK_API unsigned RuvDecryptEx(uint32_t domain, const unsigned char* cipher, uint32_t cipherLength,
                               unsigned char* plain, uint32_t* plainLength);

#ifdef __cplusplus
}
#endif
