// The state of libqel: the registered callbacks, the open key store and its
// locks. Every store operation loads both files afresh under the thread lock
// and the process lock, so processes sharing a store always work on its
// latest content and never overwrite each other's keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

#include "key_store.h"
#include "keylib_secret.h"
#include "qlt_callback_table.h"

namespace Keylib {

class KeyLibrary {
public:
    // The process's one instance; never destroyed, so late callers at exit
    // still find it.
    static KeyLibrary& Get();

    unsigned Register(const QltCallbackTable* table);
    unsigned Open(const char* first, const char* second);
    unsigned Close();

    // Runs operation on the store as it is on disk now. When it returns 0
    // and sets changed, the store is written back to both files before the
    // locks are released.
    using StoreOperation = std::function<unsigned(KeyStore& store, bool& changed)>;
    unsigned WithStore(const StoreOperation& operation);

    // The helpers below expect the caller to be inside Register, Open,
    // Close, WithStore or a Shared() section.
    std::shared_lock<std::shared_mutex> Shared() { return std::shared_lock<std::shared_mutex>(lifecycle); }
    bool Registered() const { return registered; }

    // Makes a new inactive key in the domain.
    unsigned NewKey(KeyStore& store, uint32_t domain, uint32_t& keyId);
    // Days since 1970-01-01 (UTC) through the time callback.
    unsigned Today(uint32_t& day);
    unsigned Random(uint8_t* out, size_t length);
    void Log(int level, const char* module, const char* function, unsigned line, const std::string& text);
    void Notify(unsigned code, const void* data);
    void NotifyKeyChange(uint32_t domain, uint32_t keyId, int changeType);
    const std::string& FirstPath() const { return paths[0]; }

private:
    KeyLibrary() = default;

    struct FileContent {
        bool present = false;  // the file exists and was read
        bool failed = false;   // it exists but could not be read
        SecretBytes bytes;
    };

    class StoreLock;

    FileContent ReadStoreFile(const std::string& path);
    bool WriteStoreFile(const std::string& path, const SecretBytes& bytes);
    unsigned Load(KeyStore& store, bool createWhenMissing);
    unsigned CreateStore(KeyStore& store);
    unsigned Save(KeyStore& store);
    void Repair(const std::string& path, const SecretBytes& bytes);
    void ReleaseLocks();

    std::shared_mutex lifecycle;
    bool registered = false;
    QltCallbackTable table{};
    bool opened = false;
    std::string paths[2];
    void* threadLock = nullptr;
    void* procLock = nullptr;
};

}  // namespace Keylib

#define KEYLIB_LOG(level, module, text) \
    ::Keylib::KeyLibrary::Get().Log((level), (module), __func__, __LINE__, (text))
