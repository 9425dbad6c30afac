#include "qel_thread_manager.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "cipher_file.h"
#include "key_store_lock.h"
#include "qlt_callbacks.h"
#include "ruv_api.h"
#include "secret_wipe.h"
#include "zok_cert_config.h"
#include "zok_log.h"
#include "zok_securec.h"

namespace Zok {
namespace {

// Every master-key call works in this domain.
constexpr uint32_t kDomain = 0;
// Opening the key store as a service.
constexpr int kStoreRole = 1;
constexpr unsigned kFailure = 1;
// Size in bytes of the master-key record QelGetMk fills.
constexpr size_t kMkRecordSize = 28;
// No cipher file is larger than the largest block the library makes: its
// plain text plus a head and tag of well under this many bytes.
constexpr std::streamoff kBlockOverheadBound = 64;
constexpr std::streamoff kMaxCipherFileSize = static_cast<std::streamoff>(RUV_MAX_PLAIN_LEN) + kBlockOverheadBound;

struct FreeDeleter {
    void operator()(void* block) const { free(block); }
};

// Runs step once per process under its mutex; the flag is set whatever the
// step's result, so a failed step is not repeated.
template <typename Step>
void RunOnce(std::atomic<bool>& done, std::mutex& mutex, Step step)
{
    if (done.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> guard(mutex);
    if (!done.load(std::memory_order_acquire)) {
        step();
        done.store(true, std::memory_order_release);
    }
}

}  // namespace

unsigned InitializeEx(const std::string& ksfa, const std::string& ksfb)
{
    const char* files[] = {ksfa.c_str(), ksfb.c_str(), nullptr};
    unsigned ret = PelkInitializeEx(kStoreRole, files, 0, nullptr);
    if (ret != 0) {
        ZOK_LOG_ERROR << "PELK_InitializeEx failed, ret=" << ret;
    }
    return ret;
}

unsigned InitRegFunc()
{
    QltCallbackTable table{};
    QltFillCallbacks(table);
    unsigned ret = PelkRegFuncEx(&table);
    if (ret != 0) {
        ZOK_LOG_ERROR << "RegFunCallBack fail, ErrorCode=" << ret;
    }
    return ret;
}

unsigned FinalizeEx()
{
    return PelkFinalizeEx();
}

bool UpdateKeyStore(int withWhiteList, const std::string& passPath, const std::string& whiteListPath)
{
    return QelThreadManager::GetDeviceManager().UpdateKeyStore(withWhiteList, passPath, whiteListPath);
}

QelThreadManager& QelThreadManager::GetDeviceManager()
{
    static QelThreadManager instance;
    return instance;
}

QelThreadManager::~QelThreadManager()
{
    FinalizeEx();
}

void QelThreadManager::DeInitEncryptString(void* block, int length)
{
    if (block != nullptr) {
        WipeAndFree(block, length > 0 ? static_cast<size_t>(length) : 0);
    }
}

void QelThreadManager::OpenStoreOnce(const std::string& ksfa, const std::string& ksfb)
{
    RunOnce(storeOpened, storeMutex, [&] { storeUsable.store(InitializeEx(ksfa, ksfb) == 0); });
}

void QelThreadManager::QelInit(int withWhiteList)
{
    RunOnce(callbacksRegistered, callbacksMutex, [] { InitRegFunc(); });
    ZokCertConfig& config = ZokCertConfig::GetInstance();
    std::string ksfa = config.GetKsfaPath(false);
    std::string ksfb = config.GetKsfbPath(false);
    if (ksfa.empty() || ksfb.empty()) {
        ZOK_LOG_ERROR << "[LINK]ksf path is null, ksfa : " << ksfa << " ksfb :" << ksfb;
        return;
    }
    OpenStoreOnce(ksfa, ksfb);
    QelInitUpdateKey(withWhiteList, config.GetCertPassPath(false), config.GetWhiteListPath(false));
}

void QelThreadManager::QelInitUpdateKey(int withWhiteList, const std::string& passPath,
                                        const std::string& whiteListPath)
{
    if (startupChecked.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> guard(startupMutex);
    if (startupChecked.load(std::memory_order_acquire)) {
        return;
    }
    // Another process's rotation ends before the check, or starts after ours.
    KeyStoreLock storeLock;
    if (IsQelNeedUpdate()) {
        uint32_t keyId = 0;
        UpdateMasterKey(withWhiteList, passPath, whiteListPath, keyId);
        startupChecked.store(true, std::memory_order_release);
    } else {
        ZOK_LOG_INFO << "[QEL] qel should not need update!";
    }
}

bool QelThreadManager::IsQelNeedUpdate()
{
    uint32_t due = 0;
    uint32_t remainingDays = 0;
    unsigned char record[kMkRecordSize] = {0};
    unsigned ret = QelAutoCheckDomainLatestMk(kDomain, advanceDays, &due, record, &remainingDays);
    if (ret != 0) {
        ZOK_LOG_ERROR << "[QEL] QelAutoCheckDomainLatestMk failed " << ret << ".";
        return false;
    }
    ZOK_LOG_INFO << "[QEL] Qel check expireRemainDay is " << remainingDays;
    if (due == 0) {
        ZOK_LOG_INFO << "[QEL] Qel should not update mk.";
        return false;
    }
    return true;
}

bool QelThreadManager::DoUpdateMasterKey(uint32_t& keyId)
{
    unsigned ret = QelCreateMkEx(kDomain, &keyId);
    if (ret != 0) {
        ZOK_LOG_ERROR << "[QEL] QelCreateMkEx failed " << ret << ".";
        ZOK_AUDIT_LOG(Logging::LOG_ERROR) << "[QEL][create QEL master key Fail]";
        return false;
    }
    ret = QelActivateMk(kDomain, keyId);
    if (ret != 0) {
        ZOK_LOG_ERROR << "[QEL] QelActivateMk failed " << ret << ".";
        ZOK_AUDIT_LOG(Logging::LOG_ERROR) << "[QEL][create QEL master key Fail]";
        return false;
    }
    ZOK_AUDIT_LOG(Logging::LOG_INFO) << "[QEL][create QEL master key Success]";
    return true;
}

char* QelThreadManager::GetPassString(const std::string& passPath, int& length)
{
    if (passPath.empty()) {
        ZOK_LOG_INFO << "[QEL] passPath is empty!";
        return nullptr;
    }
    return GetDecryptString(passPath, length);
}

char* QelThreadManager::GetWhitelistString(const std::string& path, int& length)
{
    if (path.empty()) {
        ZOK_LOG_INFO << "[QEL] whitelist is not existed!";
        return nullptr;
    }
    return GetDecryptString(path, length);
}

char* QelThreadManager::GetDecryptString(std::string path, int& length)
{
    if (path.empty()) {
        ZOK_LOG_ERROR << "[QEL]encryptFile Path is empty, encryptFilePath=" << path;
        return nullptr;
    }
    // A rotation elsewhere rewrites the file and removes its old key: the
    // file is read and decrypted between rotations, never across one.
    KeyStoreLock storeLock;
    std::ifstream file(path, std::ios::binary);
    std::streamoff end = file.is_open() ? static_cast<std::streamoff>(file.seekg(0, std::ios::end).tellg()) : -1;
    if (end < 0 || end > kMaxCipherFileSize || !file.seekg(0, std::ios::beg)) {
        ZOK_LOG_ERROR << "[QEL]Read service password failed. encryptFilePath=" << path;
        return nullptr;
    }
    uint32_t size = static_cast<uint32_t>(end);
    std::unique_ptr<char, FreeDeleter> cipher(static_cast<char*>(malloc(size)));
    if (cipher == nullptr) {
        ZOK_LOG_ERROR << "[QEL]Buff is nullptr";
        return nullptr;
    }
    if (!file.read(cipher.get(), size)) {
        ZOK_LOG_ERROR << "[QEL]Read service password failed. encryptFilePath=" << path;
        return nullptr;
    }
    auto* plain = static_cast<char*>(malloc(size));
    if (plain == nullptr) {
        ZOK_LOG_ERROR << "[QEL]passwd is nullptr";
        return nullptr;
    }
    (void)memset_s(plain, size, 0, size);
    uint32_t plainLength = size;
    unsigned ret = RuvDecryptEx(kDomain, reinterpret_cast<const unsigned char*>(cipher.get()), size,
                                reinterpret_cast<unsigned char*>(plain), &plainLength);
    if (ret != 0) {
        ZOK_LOG_ERROR << "[QEL]RuvDecryptEx failed, ret=" << ret;
        WipeAndFree(plain, size);
        return nullptr;
    }
    length = static_cast<int>(plainLength);
    ZOK_LOG_INFO << "[QEL]Decrypt passwd success.";
    return plain;
}

unsigned QelThreadManager::EncryptString(const char* plain, int plainLength, const std::string& path)
{
    if (plain == nullptr || plainLength < 0) {
        ZOK_LOG_ERROR << "[QEL]Descrypt string is null.";
        return kFailure;
    }
    // The file is replaced whole: a failed write leaves the old block, which
    // still decrypts because no key is removed before this succeeds.
    CipherFileStep failed = CipherFileStep::DONE;
    unsigned ret = WriteCipherFile(plain, static_cast<uint32_t>(plainLength), path, failed);
    switch (failed) {
        case CipherFileStep::DONE:
            ZOK_LOG_INFO << "[QEL]passwd encrypt succeed!";
            break;
        case CipherFileStep::CIPHER_LENGTH:
            ZOK_LOG_ERROR << "[QEL]RuvEncryptEx RuvGetCipherDataLenEx failed." << ret;
            break;
        case CipherFileStep::ALLOCATION:
            ZOK_LOG_ERROR << "[QEL]cipher malloc failed.";
            break;
        case CipherFileStep::ENCRYPTION:
            ZOK_LOG_ERROR << "[QEL]RuvEncryptEx failed: " << ret;
            break;
        case CipherFileStep::WRITE:
            ZOK_LOG_ERROR << "[QEL]file write failed";
            break;
    }
    return ret;
}

bool QelThreadManager::UpdateMasterKey(int withWhiteList, const std::string& passPath,
                                       const std::string& whiteListPath, uint32_t& keyId)
{
    // The files are read, the key made and the files rewritten as one step
    // for every other process that uses the store.
    KeyStoreLock storeLock;
    int passLength = 0;
    char* pass = GetPassString(passPath, passLength);
    if (pass == nullptr) {
        ZOK_LOG_ERROR << "[QEL] passString decrypt failed !";
        return false;
    }
    // The decrypted white list is as secret as the pass phrase: both are wiped.
    int listLength = 0;
    char* list = nullptr;
    auto release = [&] {
        DeInitEncryptString(pass, passLength);
        DeInitEncryptString(list, listLength);
    };
    if (withWhiteList >= 1) {
        list = GetWhitelistString(whiteListPath, listLength);
        if (list == nullptr) {
            release();
            ZOK_LOG_ERROR << "[QEL] whiteListString decrypt failed !";
            return false;
        }
    }
    if (!DoUpdateMasterKey(keyId)) {
        release();
        return false;
    }
    unsigned ret = EncryptString(pass, passLength, passPath);
    if (ret != 0) {
        release();
        ZOK_LOG_ERROR << "[QEL] Pass encrypt failed " << ret;
        return false;
    }
    if (withWhiteList >= 1) {
        ret = EncryptString(list, listLength, whiteListPath);
        if (ret != 0) {
            release();
            ZOK_LOG_ERROR << "[QEL] Encrypt whitelist String failed " << ret;
            return false;
        }
    }
    ZOK_LOG_INFO << "[QEL] Qel keys update succeed ";
    release();
    return true;
}

bool QelThreadManager::DoDeleteMasterKey(uint32_t keepKeyId)
{
    int count = QelGetMkCount();
    if (count < 0) {
        ZOK_LOG_WARN << "[QEL] QelGetMkCount failed.";
        ZOK_AUDIT_LOG(Logging::LOG_ERROR) << "[QEL][get QEL master key count Fail]";
        return false;
    }
    std::vector<uint32_t> doomed;
    for (int index = 0; index < count; ++index) {
        unsigned char record[kMkRecordSize] = {0};
        unsigned ret = QelGetMk(static_cast<uint32_t>(index), record);
        if (ret != 0) {
            ZOK_LOG_ERROR << "[QEL] QelGetMk failed, MK inx is " << index << ", " << ret << ".";
            ZOK_AUDIT_LOG(Logging::LOG_ERROR) << "[QEL][get QEL master key info Fail]";
            return false;
        }
        uint32_t domainId = 0;
        uint32_t keyId = 0;
        (void)memcpy_s(&domainId, sizeof(domainId), record, sizeof(domainId));
        (void)memcpy_s(&keyId, sizeof(keyId), record + sizeof(domainId), sizeof(keyId));
        if (domainId == kDomain && keyId != keepKeyId) {
            doomed.push_back(keyId);
        }
    }
    for (uint32_t keyId : doomed) {
        unsigned ret = QelRmvMk(kDomain, keyId);
        if (ret != 0) {
            ZOK_LOG_ERROR << "[QEL] QelRmvMk failed, MK Id is " << keyId << ", " << ret << ".";
            ZOK_AUDIT_LOG(Logging::LOG_ERROR) << "[QEL][remove QEL master key Fail]";
            return false;
        }
    }
    ZOK_LOG_INFO << "[QEL] Qel keys delete succeed";
    return true;
}

bool QelThreadManager::UpdateKeyStore(int withWhiteList, const std::string& passPath,
                                      const std::string& whiteListPath)
{
    // A second rotation elsewhere waits for this one, then rotates the files
    // this one wrote.
    KeyStoreLock storeLock;
    uint32_t keyId = 0;
    if (!UpdateMasterKey(withWhiteList, passPath, whiteListPath, keyId)) {
        ZOK_LOG_ERROR << "[QEL] update new QEL master key failed.";
        return false;
    }
    ZOK_LOG_INFO << "[QEL] update new QEL master key success, keyId is " << keyId << ".";
    if (!DoDeleteMasterKey(keyId)) {
        ZOK_LOG_ERROR << "[QEL] delete old QEL master key failed.";
        return false;
    }
    return true;
}

char* QelThreadManager::GetPassWdForLink(int& length, bool useBackup)
{
    ZokCertConfig& config = ZokCertConfig::GetInstance();
    if (!useBackup || storeUsable.load()) {
        // A retry after a failed handshake may be the peer's fault: while the
        // files in place still give the pass phrase, they and the master keys
        // rotated since the backups were made are kept.
        char* block = GetPassString(config.GetCertPassPath(false), length);
        if (block != nullptr) {
            return block;
        }
        if (!useBackup) {
            ZOK_LOG_ERROR << "[QEL] failed to get passWd";
        }
    }
    ZOK_LOG_INFO << "[QEL] qel keystore decryption failed, use backup qel keystore";
    return GetPassWdFromBackup(length);
}

char* QelThreadManager::GetPassWdFromBackup(int& length)
{
    ZokCertConfig& config = ZokCertConfig::GetInstance();
    std::string passPath = config.GetCertPassPath(true);
    if (passPath.empty()) {
        ZOK_LOG_ERROR << "[QEL] backup qel keystore decryption failed";
        return nullptr;
    }
    // The restored pass-phrase file alone may do: the store in place can hold
    // master keys newer than its backup, on which the white list depends.
    char* block = storeUsable.load() ? GetDecryptString(passPath, length) : nullptr;
    if (block != nullptr) {
        return block;
    }
    std::string ksfa = config.GetKsfaPath(true);
    std::string ksfb = config.GetKsfbPath(true);
    {
        std::lock_guard<std::mutex> guard(storeMutex);
        // The library reads the store from its files on every call, so an
        // open store needs no reopening; one that failed to open is opened
        // again now that its files have been replaced.
        if (!storeUsable.load()) {
            storeUsable.store(InitializeEx(ksfa, ksfb) == 0);
            storeOpened.store(true, std::memory_order_release);
        }
    }
    block = GetPassString(passPath, length);
    if (block == nullptr) {
        ZOK_LOG_ERROR << "[QEL] backup qel keystore decryption failed";
    }
    return block;
}

}  // namespace Zok
