// libqel: the key store and its master keys.
//
// A key store is a pair of files holding the same content; the second one
// recovers the first when it is damaged or missing. Master keys belong to a
// domain, carry an id (from 1) and a lifetime; one key per domain is active
// and encrypts (libruv). Every call returns 0 on success and one of the
// PELK_ERR_* codes otherwise, except QelGetMkCount.
#pragma once

#include <stdint.h>

#include "qlt_callback_table.h"

#if defined(__GNUC__)
#define PELK_API __attribute__((visibility("default")))
#else
#define PELK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Failure codes. They stay below 256 so that a program may pass one on as its
// exit status without it wrapping to success.
enum PelkError {
    PELK_OK = 0,
    PELK_ERR_NOT_REGISTERED = 32,   // no callback table registered
    PELK_ERR_PARAM = 33,            // bad argument
    PELK_ERR_NOT_OPEN = 34,         // no key store open
    PELK_ERR_NO_MEMORY = 35,
    PELK_ERR_READ = 36,             // a key-store file could not be read
    PELK_ERR_WRITE = 37,            // a key-store file could not be written
    PELK_ERR_LOCK = 38,             // the key-store lock could not be taken
    PELK_ERR_CORRUPT = 39,          // neither key-store file is usable
    PELK_ERR_NO_KEY = 40,           // no such master key (or no active one)
    PELK_ERR_KEY_ACTIVE = 41,       // the active key cannot be removed
    PELK_ERR_ENTROPY = 42,
    PELK_ERR_TIME = 43,
    PELK_ERR_CRYPTO = 44,
    PELK_ERR_BUFFER = 45,           // output buffer too small
    PELK_ERR_FORMAT = 46,           // not a cipher block of ours
    PELK_ERR_AUTH = 47,             // cipher block altered or wrong key
    PELK_ERR_ALGORITHM = 48,
    PELK_ERR_FULL = 49,             // too many master keys
    PELK_ERR_BUSY = 50,             // callbacks replaced while a store is open
    PELK_ERR_MISMATCH = 51,         // the two key-store files hold different stores
};

// Notification codes passed to the notify slot, with the data each carries.
enum PelkNotifyCode {
    PELK_QEL_NTF_MK_CHANGED = 3,           // QelMkChangedNotify
    PELK_QEL_NTF_USING_EXPIRED_MK = 4,     // QelKeyFileNotify (first key-store file)
    PELK_QEL_NTF_KEY_STORE_CORRUPT = 5,    // QelKeyFileNotify (first key-store file)
    PELK_QEL_NTF_WRI_KEY_STORE_FAIL = 7,   // QelWriteFailNotify
    PELK_QEL_NTF_KEY_STORE_UPDATE = 10,    // QelKeyFileNotify (the file rewritten)
    PELK_QEL_NTF_ONE_KSF_CORRUPT = 12,     // QelKeyFileNotify (the file left damaged)
    PELK_QEL_NTF_KSF_INITOPENFAIL = 13,    // QelKeyFileNotify (first key-store file)
};

// Kinds of change in QelMkChangedNotify.changeType.
enum QelMkChange {
    QEL_MK_CHANGE_ACTIVE = 0,
    QEL_MK_CHANGE_INACTIVE = 1,
    QEL_MK_CHANGE_REMOVE = 2,
};

typedef struct QelMkChangedNotify {
    uint32_t domainId;     // byte 0
    uint32_t keyId;        // byte 4
    uint8_t reserved[20];
    int32_t changeType;    // byte 28, a QelMkChange
} QelMkChangedNotify;

typedef struct QelKeyFileNotify {
    const char* path;      // byte 0
} QelKeyFileNotify;

typedef struct QelWriteFailNotify {
    uint64_t errorCode;    // byte 0: the errno the file callbacks reported
} QelWriteFailNotify;

// Key status in QelMkInfo.status.
enum QelMkStatus {
    QEL_MK_ACTIVE = 0,
    QEL_MK_INACTIVE = 1,
};

// One master key as QelGetMk describes it (28 bytes); never the key itself.
typedef struct QelMkInfo {
    uint32_t domainId;
    uint32_t keyId;
    uint32_t status;       // QelMkStatus
    uint32_t createDay;    // days since 1970-01-01, UTC
    uint32_t expireDay;    // days since 1970-01-01, UTC
    uint32_t reserved[2];
} QelMkInfo;

// Lifetime of a new master key, in days, when QEL_MK_LIFETIME_ENV is unset or
// not a number from 1 to QEL_MK_LIFETIME_MAX_DAYS.
#define QEL_MK_LIFETIME_DEFAULT_DAYS 180u
#define QEL_MK_LIFETIME_MAX_DAYS 3650u
// Environment variable that sets the lifetime of master keys created from
// then on (an installation may want shorter rotation; tests make keys due).
#define QEL_MK_LIFETIME_ENV "QEL_MK_LIFETIME_DAYS"

// The library keeps its own copy of the table.
PELK_API unsigned PelkRegFuncEx(const QltCallbackTable* table);

// Opens the key store of files[0] and files[1] (files[2] is null). When both
// files are missing a new store with one active master key of domain 0 is
// created in them; files that exist but hold no store (empty, damaged or
// unreadable) are refused and left alone. A file that is damaged, missing or
// an earlier state of the other is rewritten from the other; two files that
// hold different stores are refused (PELK_ERR_MISMATCH) and neither is
// changed, since either may be the one the cipher files on disk need.
// role must be 1; reserved must be 0 and config null.
PELK_API unsigned PelkInitializeEx(int role, const char* const* files, int reserved, const void* config);

// Closes the key store.
PELK_API unsigned PelkFinalizeEx(void);

// Looks at the active master key of the domain: *remainingDays is the number
// of days until it expires, and *due is 1 when that is advanceDays or fewer
// (or when the domain has no active key). record, when not null, receives the
// key's QelMkInfo.
PELK_API unsigned QelAutoCheckDomainLatestMk(uint32_t domain, uint32_t advanceDays, uint32_t* due,
                                             void* record, uint32_t* remainingDays);

// Creates an inactive master key in the domain and returns its id.
PELK_API unsigned QelCreateMkEx(uint32_t domain, uint32_t* keyId);

// Makes the key the domain's active one; the former active key stays, inactive.
PELK_API unsigned QelActivateMk(uint32_t domain, uint32_t keyId);

// Number of master keys of every domain; negative on failure.
PELK_API int QelGetMkCount(void);

// Describes the key at index (0 .. count - 1) into a QelMkInfo.
PELK_API unsigned QelGetMk(uint32_t index, void* record);

// Removes an inactive master key. Blocks encrypted with it no longer decrypt.
PELK_API unsigned QelRmvMk(uint32_t domain, uint32_t keyId);

#ifdef __cplusplus
}
#endif
