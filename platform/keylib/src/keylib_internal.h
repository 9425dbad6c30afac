// What libruv takes from libqel. Exported from libqel for libruv alone; no
// other caller uses these.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qel_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeylibKeyView {
    uint32_t domain;
    uint32_t keyId;
    const unsigned char* material;
    size_t length;
} KeylibKeyView;

typedef unsigned (*KeylibKeyUser)(const KeylibKeyView* key, void* context);

// Runs user with the master key of the domain, the active one for keyId 0,
// while the store is locked; the key bytes are wiped afterwards. Using an
// expired active key is reported to the notify slot.
PELK_API unsigned KeylibUseKey(uint32_t domain, uint32_t keyId, KeylibKeyUser user, void* context);

// Fills out with length bytes from the entropy slot.
PELK_API unsigned KeylibRandom(unsigned char* out, size_t length);

// Writes a line through the log slot.
PELK_API void KeylibLog(int level, const char* module, const char* function, unsigned line, const char* text);

#ifdef __cplusplus
}
#endif
