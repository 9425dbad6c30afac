// The exported calls of libqel.
#include "qel_api.h"

#include <cstring>
#include <vector>

#include "key_library.h"
#include "keylib_internal.h"

using Keylib::KeyLibrary;
using Keylib::KeyStore;
using Keylib::MasterKey;

namespace {

constexpr int kRoleService = 1;

struct KeyChange {
    uint32_t domain;
    uint32_t keyId;
    int changeType;
};

// Reports key changes once they are on disk.
void NotifyChanges(const std::vector<KeyChange>& changes)
{
    KeyLibrary& lib = KeyLibrary::Get();
    // Notify reads the registered flag and the table, which Register changes only under the
    // exclusive lock.
    auto shared = lib.Shared();
    for (const KeyChange& change : changes) {
        lib.NotifyKeyChange(change.domain, change.keyId, change.changeType);
    }
}

}  // namespace

extern "C" {

unsigned PelkRegFuncEx(const QltCallbackTable* table)
{
    return KeyLibrary::Get().Register(table);
}

unsigned PelkInitializeEx(int role, const char* const* files, int reserved, const void* config)
{
    if (role != kRoleService || files == nullptr || reserved != 0 || config != nullptr) {
        return PELK_ERR_PARAM;
    }
    // files[1] is read only when files[0] is set; Open rejects the null path in either case.
    return KeyLibrary::Get().Open(files[0], files[0] == nullptr ? nullptr : files[1]);
}

unsigned PelkFinalizeEx(void)
{
    return KeyLibrary::Get().Close();
}

unsigned QelAutoCheckDomainLatestMk(uint32_t domain, uint32_t advanceDays, uint32_t* due, void* record,
                                    uint32_t* remainingDays)
{
    if (due == nullptr || remainingDays == nullptr) {
        return PELK_ERR_PARAM;
    }
    KeyLibrary& lib = KeyLibrary::Get();
    // The operation never sets changed, so this check writes nothing.
    return lib.WithStore([&](KeyStore& store, bool&) -> unsigned {
        uint32_t today = 0;
        unsigned rc = lib.Today(today);
        if (rc != PELK_OK) {
            return rc;
        }
        const MasterKey* active = store.Active(domain);
        // With no active key, the domain is due at once with 0 days left.
        if (active == nullptr) {
            *remainingDays = 0;
            *due = 1;
            return PELK_OK;
        }
        *remainingDays = active->expireDay > today ? active->expireDay - today : 0;
        *due = *remainingDays <= advanceDays ? 1 : 0;
        // Example: expireDay 20100, today 20090 and advanceDays 14 give 10 remaining days, so due
        // is 1.
        if (record != nullptr) {
            QelMkInfo info{};
            info.domainId = active->domain;
            info.keyId = active->id;
            info.status = active->status;
            info.createDay = active->createDay;
            info.expireDay = active->expireDay;
            // record must have room for a whole QelMkInfo.
            std::memcpy(record, &info, sizeof(info));
        }
        return PELK_OK;
    });
}

unsigned QelCreateMkEx(uint32_t domain, uint32_t* keyId)
{
    if (keyId == nullptr) {
        return PELK_ERR_PARAM;
    }
    KeyLibrary& lib = KeyLibrary::Get();
    uint32_t created = 0;
    unsigned rc = lib.WithStore([&](KeyStore& store, bool& changed) -> unsigned {
        unsigned made = lib.NewKey(store, domain, created);
        // The store is saved only when the key was made.
        changed = made == PELK_OK;
        return made;
    });
    if (rc == PELK_OK) {
        *keyId = created;
        // The notice is sent after WithStore returns, when the key is on disk and the store locks
        // are released.
        NotifyChanges({{domain, created, QEL_MK_CHANGE_INACTIVE}});
    }
    return rc;
}

unsigned QelActivateMk(uint32_t domain, uint32_t keyId)
{
    std::vector<KeyChange> changes;
    unsigned rc = KeyLibrary::Get().WithStore([&](KeyStore& store, bool& changed) -> unsigned {
        MasterKey* key = store.Find(domain, keyId);
        if (key == nullptr) {
            return PELK_ERR_NO_KEY;
        }
        // Activating the key that is already active changes nothing, so nothing is saved and no
        // notice is sent.
        if (key->status == QEL_MK_ACTIVE) {
            return PELK_OK;
        }
        // The former active key is demoted first, keeping at most one active key per domain, which
        // Parse enforces on the next load.
        MasterKey* former = store.Active(domain);
        if (former != nullptr) {
            former->status = QEL_MK_INACTIVE;
            changes.push_back({domain, former->id, QEL_MK_CHANGE_INACTIVE});
        }
        key->status = QEL_MK_ACTIVE;
        changes.push_back({domain, keyId, QEL_MK_CHANGE_ACTIVE});
        changed = true;
        return PELK_OK;
    });
    if (rc == PELK_OK) {
        NotifyChanges(changes);
    }
    return rc;
}

int QelGetMkCount(void)
{
    size_t count = 0;
    unsigned rc = KeyLibrary::Get().WithStore([&](KeyStore& store, bool&) -> unsigned {
        count = store.keys.size();
        return PELK_OK;
    });
    // -1 covers every failure, including a library that is not registered or not open.
    return rc == PELK_OK ? static_cast<int>(count) : -1;
}

unsigned QelGetMk(uint32_t index, void* record)
{
    if (record == nullptr) {
        return PELK_ERR_PARAM;
    }
    return KeyLibrary::Get().WithStore([&](KeyStore& store, bool&) -> unsigned {
        // The index follows file order, which can change between calls because each call reloads
        // the store.
        if (index >= store.keys.size()) {
            return PELK_ERR_NO_KEY;
        }
        const MasterKey& key = store.keys[index];
        QelMkInfo info{};
        info.domainId = key.domain;
        info.keyId = key.id;
        info.status = key.status;
        info.createDay = key.createDay;
        info.expireDay = key.expireDay;
        std::memcpy(record, &info, sizeof(info));
        return PELK_OK;
    });
}

unsigned QelRmvMk(uint32_t domain, uint32_t keyId)
{
    unsigned rc = KeyLibrary::Get().WithStore([&](KeyStore& store, bool& changed) -> unsigned {
        const MasterKey* key = store.Find(domain, keyId);
        if (key == nullptr) {
            return PELK_ERR_NO_KEY;
        }
        // Active keys cannot be removed; Load's Precedes check allows only inactive keys to
        // vanish.
        if (key->status == QEL_MK_ACTIVE) {
            return PELK_ERR_KEY_ACTIVE;
        }
        store.Erase(domain, keyId);
        changed = true;
        return PELK_OK;
    });
    if (rc == PELK_OK) {
        NotifyChanges({{domain, keyId, QEL_MK_CHANGE_REMOVE}});
    }
    return rc;
}

unsigned KeylibUseKey(uint32_t domain, uint32_t keyId, KeylibKeyUser user, void* context)
{
    if (user == nullptr) {
        return PELK_ERR_PARAM;
    }
    KeyLibrary& lib = KeyLibrary::Get();
    return lib.WithStore([&](KeyStore& store, bool&) -> unsigned {
        // keyId 0 selects the active key, which is safe to use as a marker because Parse rejects
        // stored id 0.
        const MasterKey* key = keyId == 0 ? store.Active(domain) : store.Find(domain, keyId);
        if (key == nullptr) {
            return PELK_ERR_NO_KEY;
        }
        uint32_t today = 0;
        // The expiry notice applies only to active-key lookups, fires only after the expire day,
        // and is skipped when the time cannot be read.
        if (keyId == 0 && lib.Today(today) == PELK_OK && today > key->expireDay) {
            QelKeyFileNotify note{lib.FirstPath().c_str()};
            lib.Notify(PELK_QEL_NTF_USING_EXPIRED_MK, &note);
        }
        KeylibKeyView view{key->domain, key->id, key->material.data(), key->material.size()};
        // user runs while both store locks are held. view points into the loaded store, whose key
        // bytes are wiped when it is destroyed after this operation returns.
        return user(&view, context);
    });
}

unsigned KeylibRandom(unsigned char* out, size_t length)
{
    KeyLibrary& lib = KeyLibrary::Get();
    // The shared lock keeps Register from swapping the entropy slots during the call.
    auto shared = lib.Shared();
    if (!lib.Registered()) {
        return PELK_ERR_NOT_REGISTERED;
    }
    if (out == nullptr || length == 0) {
        return PELK_ERR_PARAM;
    }
    return lib.Random(out, length);
}

void KeylibLog(int level, const char* module, const char* function, unsigned line, const char* text)
{
    KeyLibrary& lib = KeyLibrary::Get();
    auto shared = lib.Shared();
    // A null text is logged as an empty line.
    lib.Log(level, module, function, line, text == nullptr ? "" : text);
}

}  // extern "C"
