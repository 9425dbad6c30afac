// The process-wide key manager around the key-management library: it opens
// the key store named by the certificate configuration, rotates the master
// key when it is due, decrypts the TLS private key's pass phrase (falling
// back to the backup copies) and re-encrypts the pass-phrase and white-list
// files under a new master key.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace Zok {

class QelThreadManager {
public:
    // The one instance; created on the first call, which also registers its
    // exit hook that closes the key store.
    static QelThreadManager& GetDeviceManager();

    // Registers the callbacks and opens the key store once per process, then
    // checks whether the master key is due; withWhiteList 1 makes a rotation
    // re-encrypt the white-list file as well. Failures are only logged.
    void QelInit(int withWhiteList);

    // The decrypted pass phrase in a block as long as its cipher file, zero
    // after the plain bytes; null on failure. useBackup restores the files
    // from their verified backup copies when the ones in place do not give a
    // pass phrase. Release the block with DeInitEncryptString.
    char* GetPassWdForLink(int& length, bool useBackup);

    // The decrypted content of a cipher file, as GetPassWdForLink gives it.
    // The file is read and decrypted under the store's lock, so a rotation
    // elsewhere never removes its key in between.
    char* GetDecryptString(std::string path, int& length);

    // Wipes length bytes of the block and frees it; null is ignored.
    void DeInitEncryptString(void* block, int length);

    // Full rotation for the key tool: a new active master key, the files
    // re-encrypted and on disk, then every other master key of the domain
    // removed, all under the store's lock. Expects the callbacks registered
    // and the store open.
    bool UpdateKeyStore(int withWhiteList, const std::string& passPath, const std::string& whiteListPath);

    ~QelThreadManager();
    QelThreadManager(const QelThreadManager&) = delete;
    QelThreadManager& operator=(const QelThreadManager&) = delete;

private:
    constexpr QelThreadManager() = default;

    bool IsQelNeedUpdate();
    bool DoUpdateMasterKey(uint32_t& keyId);
    char* GetPassString(const std::string& passPath, int& length);
    char* GetWhitelistString(const std::string& path, int& length);
    unsigned EncryptString(const char* plain, int plainLength, const std::string& path);
    bool UpdateMasterKey(int withWhiteList, const std::string& passPath, const std::string& whiteListPath,
                         uint32_t& keyId);
    void QelInitUpdateKey(int withWhiteList, const std::string& passPath, const std::string& whiteListPath);
    bool DoDeleteMasterKey(uint32_t keepKeyId);
    void OpenStoreOnce(const std::string& ksfa, const std::string& ksfb);
    char* GetPassWdFromBackup(int& length);

    // The store has been opened (successfully or not) in this process.
    std::atomic<bool> storeOpened{false};
    std::atomic<bool> callbacksRegistered{false};
    // The start-up check found the key due and ran a rotation.
    std::atomic<bool> startupChecked{false};
    // The last opening succeeded; a failed one is retried only after the
    // files were restored from their backups.
    std::atomic<bool> storeUsable{false};
    std::mutex storeMutex;
    std::mutex callbacksMutex;
    std::mutex startupMutex;
    // A new master key is made when the active one expires within this many days.
    uint32_t advanceDays = 30;
};

// The key-management library's code of opening the store of the two files.
unsigned InitializeEx(const std::string& ksfa, const std::string& ksfb);
// The library's code of registering this library's callback table.
unsigned InitRegFunc();
// The library's code of closing the store.
unsigned FinalizeEx();
// GetDeviceManager().UpdateKeyStore(...).
bool UpdateKeyStore(int withWhiteList, const std::string& passPath, const std::string& whiteListPath);

}  // namespace Zok
