/*
 * Implements the library's one state object: the registered callback table, the two store paths
 * and the locks made through that table. Register, Open and Close change this state under the
 * exclusive side of lifecycle, and WithStore holds its shared side, so the table and locks cannot
 * change under a running operation. Each WithStore call takes the thread lock and then the process
 * lock. It reads and cross-checks both store files in Load, runs the operation, and writes both
 * files through Save only when the operation changed something. Every file write goes to a
 * temporary name that is then renamed over the target.
 */
#include "key_library.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qel_api.h"

namespace Keylib {
namespace {

constexpr const char* kModule = "qel";
// A key-store file is a few kilobytes; anything far larger is not one.
constexpr long kMaxStoreFileLength = 1024 * 1024;
constexpr const char* kTempSuffix = ".tmp";
constexpr const char* kLockSuffix = ".lock";
// The first store of a process holds one key of this domain.
constexpr uint32_t kDefaultDomain = 0;

// Counts days from 1970-01-01 with years starting in March, so February's varying length falls at
// a year's end. Trace for 1970-01-01: year becomes 1969, era 4, yearOfEra 369, dayOfYear 306,
// dayOfEra 135080, and 4 * 146097 + 135080 - 719468 gives 0.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Falls back to the default when the variable is unset or empty, has trailing text, is zero or
// exceeds the maximum: "30" gives 30, while "30d" and "0" give the default.
uint32_t LifetimeDays()
{
    const char* text = std::getenv(QEL_MK_LIFETIME_ENV);
    if (text == nullptr || *text == '\0') {
        return QEL_MK_LIFETIME_DEFAULT_DAYS;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long days = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || days == 0 || days > QEL_MK_LIFETIME_MAX_DAYS) {
        return QEL_MK_LIFETIME_DEFAULT_DAYS;
    }
    return static_cast<uint32_t>(days);
}

// writeLog and notify may stay empty because Log and Notify check them; every other slot is called
// without a null check.
bool TableComplete(const QltCallbackTable& t)
{
    return t.fopenFn && t.fcloseFn && t.freadFn && t.fwriteFn && t.fsyncFn && t.fremoveFn && t.fseekFn &&
           t.ferrnoFn && t.fexistFn && t.memcmpFn && t.createThreadLock && t.destroyThreadLock && t.threadLock &&
           t.threadUnlock && t.createProcLock && t.destroyProcLock && t.procLock && t.procUnlock && t.getEntropy &&
           t.cleanupEntropy && t.gmTime && t.frename;
}

}  // namespace

// Holds the thread lock and then the process lock of the open store.
class KeyLibrary::StoreLock {
public:
    // Takes the thread lock first and the process lock second. The thread lock stays held even
    // when the process lock fails, and the destructor releases it in either case.
    explicit StoreLock(KeyLibrary& library) : lib(library)
    {
        lib.table.threadLock(lib.threadLock);
        locked = lib.table.procLock(lib.procLock) == 1;
        if (!locked) {
            KEYLIB_LOG(QLT_LOG_ERROR, kModule, "cannot lock key store " + lib.paths[0]);
        }
    }
    // Releases in reverse order and unlocks the process lock only when this object took it.
    ~StoreLock()
    {
        if (locked && lib.table.procUnlock(lib.procLock) != 1) {
            KEYLIB_LOG(QLT_LOG_ERROR, kModule, "cannot unlock key store " + lib.paths[0]);
        }
        lib.table.threadUnlock(lib.threadLock);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool Locked() const { return locked; }

private:
    KeyLibrary& lib;
    bool locked = false;
};

KeyLibrary& KeyLibrary::Get()
{
    // Allocated once and never deleted, so no destructor runs at process exit.
    static KeyLibrary* instance = new KeyLibrary();
    return *instance;
}

void KeyLibrary::Log(int level, const char* module, const char* function, unsigned line, const std::string& text)
{
    // Before Register the table is empty, so log lines and notices are dropped.
    if (registered && table.writeLog != nullptr) {
        table.writeLog(level, module, function, line, text.c_str());
    }
}

void KeyLibrary::Notify(unsigned code, const void* data)
{
    if (registered && table.notify != nullptr) {
        table.notify(code, data);
    }
}

void KeyLibrary::NotifyKeyChange(uint32_t domain, uint32_t keyId, int changeType)
{
    QelMkChangedNotify note{};
    note.domainId = domain;
    note.keyId = keyId;
    note.changeType = changeType;
    Notify(PELK_QEL_NTF_MK_CHANGED, &note);
}

unsigned KeyLibrary::Register(const QltCallbackTable* newTable)
{
    // The exclusive lock waits for every running WithStore or Shared section, so no operation sees
    // the table swapped in the middle of a call.
    std::unique_lock<std::shared_mutex> guard(lifecycle);
    if (newTable == nullptr || !TableComplete(*newTable)) {
        return PELK_ERR_PARAM;
    }
    // The open store's locks were made by the current table.
    if (opened) {
        return PELK_ERR_BUSY;
    }
    table = *newTable;
    registered = true;
    return PELK_OK;
}

// Destroys the locks through the current table's slots and clears the handles, so a second call
// does nothing.
void KeyLibrary::ReleaseLocks()
{
    if (procLock != nullptr) {
        table.destroyProcLock(procLock);
        procLock = nullptr;
    }
    if (threadLock != nullptr) {
        table.destroyThreadLock(threadLock);
        threadLock = nullptr;
    }
}

unsigned KeyLibrary::Open(const char* first, const char* second)
{
    std::unique_lock<std::shared_mutex> guard(lifecycle);
    if (!registered) {
        return PELK_ERR_NOT_REGISTERED;
    }
    // Both paths must be set and must differ, or the two copies would be one file.
    if (first == nullptr || second == nullptr || *first == '\0' || *second == '\0' ||
        std::strcmp(first, second) == 0) {
        return PELK_ERR_PARAM;
    }
    // Reopening drops the old store's locks first; if the new open then fails, the library stays
    // closed.
    if (opened) {
        opened = false;
        ReleaseLocks();
    }
    paths[0] = first;
    paths[1] = second;
    // The process lock is tied to a file beside the first store file, so every process opening
    // that store shares it.
    std::string lockPath = paths[0] + kLockSuffix;
    if (table.createThreadLock(&threadLock) != 1 || table.createProcLock(&procLock, lockPath.c_str()) != 1) {
        KEYLIB_LOG(QLT_LOG_ERROR, kModule, "cannot create the locks of key store " + paths[0]);
        ReleaseLocks();
        return PELK_ERR_LOCK;
    }
    unsigned rc;
    {
        StoreLock lock(*this);
        if (!lock.Locked()) {
            rc = PELK_ERR_LOCK;
        } else {
            KeyStore store;
            // Only Open may create a store, and only when neither file exists.
            rc = Load(store, true);
        }
    }
    if (rc != PELK_OK) {
        ReleaseLocks();
        return rc;
    }
    opened = true;
    return PELK_OK;
}

unsigned KeyLibrary::Close()
{
    std::unique_lock<std::shared_mutex> guard(lifecycle);
    if (!opened) {
        return PELK_ERR_NOT_OPEN;
    }
    opened = false;
    ReleaseLocks();
    return PELK_OK;
}

unsigned KeyLibrary::WithStore(const StoreOperation& operation)
{
    // This is the shared side, so many operations may pass at once; the thread and process locks
    // then run them one at a time.
    std::shared_lock<std::shared_mutex> guard(lifecycle);
    if (!registered) {
        return PELK_ERR_NOT_REGISTERED;
    }
    if (!opened) {
        return PELK_ERR_NOT_OPEN;
    }
    StoreLock lock(*this);
    if (!lock.Locked()) {
        return PELK_ERR_LOCK;
    }
    KeyStore store;
    // The store is reloaded on every call, so the operation sees what other processes wrote since
    // the last call.
    unsigned rc = Load(store, false);
    if (rc != PELK_OK) {
        return rc;
    }
    bool changed = false;
    rc = operation(store, changed);
    // A failed or unchanged operation writes nothing.
    if (rc == PELK_OK && changed) {
        rc = Save(store);
    }
    return rc;
}

unsigned KeyLibrary::Today(uint32_t& day)
{
    time_t now = time(nullptr);
    struct tm parts {};
    if (now == static_cast<time_t>(-1) || !table.gmTime(&now, &parts)) {
        KEYLIB_LOG(QLT_LOG_ERROR, kModule, "cannot read the time");
        return PELK_ERR_TIME;
    }
    int64_t days = DaysFromCivil(static_cast<int64_t>(parts.tm_year) + 1900, static_cast<unsigned>(parts.tm_mon + 1),
                                 static_cast<unsigned>(parts.tm_mday));
    // A day before 1970 is rejected. The upper cap leaves room to add any lifetime up to
    // QEL_MK_LIFETIME_MAX_DAYS in NewKey without wrapping.
    if (days < 0 || days > static_cast<int64_t>(UINT32_MAX - QEL_MK_LIFETIME_MAX_DAYS)) {
        return PELK_ERR_TIME;
    }
    day = static_cast<uint32_t>(days);
    return PELK_OK;
}

unsigned KeyLibrary::Random(uint8_t* out, size_t length)
{
    unsigned char* fresh = nullptr;
    // The entropy slot hands back its own buffer; the bytes are copied out and the buffer goes
    // back through cleanupEntropy.
    if (!table.getEntropy(&fresh, length) || fresh == nullptr) {
        KEYLIB_LOG(QLT_LOG_ERROR, kModule, "cannot gather entropy");
        return PELK_ERR_ENTROPY;
    }
    std::memcpy(out, fresh, length);
    table.cleanupEntropy(fresh, length);
    return PELK_OK;
}

unsigned KeyLibrary::NewKey(KeyStore& store, uint32_t domain, uint32_t& keyId)
{
    // nextKeyId at UINT32_MAX counts as full, since handing it out would wrap the counter to 0,
    // and Parse rejects id 0.
    if (store.keys.size() >= kMaxKeys || store.nextKeyId == UINT32_MAX) {
        return PELK_ERR_FULL;
    }
    MasterKey key;
    unsigned rc = Today(key.createDay);
    if (rc == PELK_OK) {
        rc = Random(key.material.data(), key.material.size());
    }
    if (rc != PELK_OK) {
        Wipe(key.material.data(), key.material.size());
        return rc;
    }
    key.domain = domain;
    key.id = store.nextKeyId++;
    key.status = QEL_MK_INACTIVE;
    // Example: a key created on day 20000 with a 365-day lifetime expires on day 20365.
    key.expireDay = key.createDay + LifetimeDays();
    store.Add(key);
    // Add stored its own copy, so the local key's bytes are wiped now.
    Wipe(key.material.data(), key.material.size());
    keyId = key.id;
    return PELK_OK;
}

KeyLibrary::FileContent KeyLibrary::ReadStoreFile(const std::string& path)
{
    FileContent content;
    // A missing file is neither present nor failed and yields empty bytes.
    if (!table.fexistFn(path.c_str())) {
        return content;
    }
    content.present = true;
    void* file = table.fopenFn(path.c_str(), QLT_FILE_READ);
    if (file == nullptr) {
        content.failed = true;
        return content;
    }
    // The end position gives the length, and the seek back to the start must also succeed before
    // any read.
    long length = table.fseekFn(file, 0, QLT_SEEK_END);
    if (length < 0 || length > kMaxStoreFileLength || table.fseekFn(file, 0, QLT_SEEK_SET) != 0) {
        // Unreadable, or far too large to be a store of ours.
        content.failed = true;
        table.fcloseFn(file);
        return content;
    }
    content.bytes = SecretBytes(static_cast<size_t>(length));
    // An empty file stays present with no bytes, so Parse fails and Load treats it as damaged, not
    // missing.
    if (length > 0 && !table.freadFn(content.bytes.data(), content.bytes.size(), file)) {
        content.failed = true;
        content.bytes = SecretBytes();
    }
    table.fcloseFn(file);
    return content;
}

bool KeyLibrary::WriteStoreFile(const std::string& path, const SecretBytes& bytes)
{
    // The target is replaced only by the rename after a successful write, sync and close, so it
    // holds either the old or the new content.
    std::string temp = path + kTempSuffix;
    // The write slot does not truncate: start from no file at all.
    if (table.fexistFn(temp.c_str()) && table.fremoveFn(temp.c_str()) != 0) {
        return false;
    }
    void* file = table.fopenFn(temp.c_str(), QLT_FILE_WRITE);
    if (file == nullptr) {
        return false;
    }
    // The close runs even after a failed write, so the handle is never left open.
    bool written = table.fwriteFn(bytes.data(), bytes.size(), file) && table.fsyncFn(file) == 0;
    bool closed = table.fcloseFn(file) == 0;
    if (written && closed && table.frename(temp.c_str(), path.c_str()) == 0) {
        return true;
    }
    // The error is read before the temporary file is removed, because the removal could replace
    // it.
    int err = table.ferrnoFn();
    table.fremoveFn(temp.c_str());
    QelWriteFailNotify note{static_cast<uint64_t>(err)};
    Notify(PELK_QEL_NTF_WRI_KEY_STORE_FAIL, &note);
    return false;
}

void KeyLibrary::Repair(const std::string& path, const SecretBytes& bytes)
{
    QelKeyFileNotify note{path.c_str()};
    if (WriteStoreFile(path, bytes)) {
        Notify(PELK_QEL_NTF_KEY_STORE_UPDATE, &note);
    } else {
        Notify(PELK_QEL_NTF_ONE_KSF_CORRUPT, &note);
    }
}

unsigned KeyLibrary::CreateStore(KeyStore& store)
{
    uint32_t keyId = 0;
    // The first key is made active at once and written to both files, which raises the generation
    // from 0 to 1.
    unsigned rc = NewKey(store, kDefaultDomain, keyId);
    if (rc != PELK_OK) {
        return rc;
    }
    store.Find(kDefaultDomain, keyId)->status = QEL_MK_ACTIVE;
    rc = Save(store);
    if (rc == PELK_OK) {
        NotifyKeyChange(kDefaultDomain, keyId, QEL_MK_CHANGE_ACTIVE);
    }
    return rc;
}

unsigned KeyLibrary::Load(KeyStore& store, bool createWhenMissing)
{
    // Both files are read and parsed before any decision; a file that does not parse simply counts
    // as invalid.
    FileContent files[2] = {ReadStoreFile(paths[0]), ReadStoreFile(paths[1])};
    KeyStore parsed[2];
    bool valid[2];
    for (int i = 0; i < 2; ++i) {
        valid[i] = parsed[i].Parse(files[i].bytes.data(), files[i].bytes.size());
    }
    QelKeyFileNotify first{paths[0].c_str()};
    if (!valid[0] && !valid[1]) {
        // Both files exist, but neither could be read at all.
        if (files[0].failed && files[1].failed) {
            Notify(PELK_QEL_NTF_KSF_INITOPENFAIL, &first);
            return PELK_ERR_READ;
        }
        // Only files that do not exist make a new store: an empty or damaged
        // pair may be all that is left of the keys of files on disk.
        bool missing = !files[0].present && !files[1].present;
        // With both files missing, a WithStore call gets PELK_ERR_NOT_OPEN, because the store
        // vanished after Open.
        if (missing && createWhenMissing) {
            return CreateStore(store);
        }
        KEYLIB_LOG(QLT_LOG_ERROR, kModule, "no usable key-store file: " + paths[0] + ", " + paths[1]);
        Notify(PELK_QEL_NTF_KEY_STORE_CORRUPT, &first);
        return missing ? PELK_ERR_NOT_OPEN : PELK_ERR_CORRUPT;
    }
    // The newer valid file wins; the other one is brought up to it.
    int chosen = (valid[0] && (!valid[1] || parsed[0].generation >= parsed[1].generation)) ? 0 : 1;
    // Example: if file 0 is at generation 5 and file 1 at generation 6, both valid, file 1 is
    // chosen; with equal generations file 0 wins.
    int other = 1 - chosen;
    SecretBytes canonical = parsed[chosen].Serialize();
    // The comparison covers only the canonical length, because Parse ignores bytes after the
    // digest.
    bool same = files[other].bytes.size() >= canonical.size() &&
                table.memcmpFn(files[other].bytes.data(), canonical.data(), canonical.size()) == 0;
    // An invalid other file is always rewritten. A valid but different one is rewritten only when
    // it could have grown into the chosen store; with equal generations Precedes fails, so both
    // files are left as they are.
    if (!same && valid[other] && !parsed[other].Precedes(parsed[chosen])) {
        // Overwriting either could destroy the only key of cipher files on disk.
        KEYLIB_LOG(QLT_LOG_ERROR, kModule,
                   "key-store files " + paths[0] + " and " + paths[1] + " hold different key stores; neither is changed");
        return PELK_ERR_MISMATCH;
    }
    if (!same) {
        KEYLIB_LOG(QLT_LOG_WARNING, kModule, "key-store file " + paths[other] + " is behind, rewriting it");
        Repair(paths[other], canonical);
    }
    // parsed[other] wipes its keys when Load returns.
    store = std::move(parsed[chosen]);
    return PELK_OK;
}

unsigned KeyLibrary::Save(KeyStore& store)
{
    // Raising the generation first makes the written files newer than any copy already on disk.
    ++store.generation;
    SecretBytes bytes = store.Serialize();
    for (const std::string& path : paths) {
        // Files are written in order. If the second write fails, the first file is already newer,
        // and the next Load compares them as a newer and an older file.
        if (!WriteStoreFile(path, bytes)) {
            KEYLIB_LOG(QLT_LOG_ERROR, kModule, "cannot write key-store file " + path);
            return PELK_ERR_WRITE;
        }
    }
    return PELK_OK;
}

}  // namespace Keylib
