// Log lines and notifications of the key-management library. A notification
// only logs, and is handed to the program's listener when it set one; it
// changes no state of the key manager.
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "qel_api.h"
#include "qel_notify_listener.h"
#include "qlt_callbacks.h"
#include "zok_log.h"

namespace Zok {
namespace {

// Root-key expiry: the remaining days are a u32 at this offset of the data.
constexpr unsigned kNotifyRootKeyExpire = 1;
// Field reads the remaining days from bytes 24 to 27 of the notification data.
constexpr size_t kRemainDaysOffset = 24;
// Master-key change: domain, key id and change type at these offsets.
constexpr size_t kDomainOffset = 0;
constexpr size_t kKeyIdOffset = 4;
constexpr size_t kChangeTypeOffset = 28;

// Copies the bytes with memcpy, so the read does not depend on the data's alignment.
// Field<uint32_t>(data, 4) gives the key id from bytes 4 to 7.
template <typename T>
T Field(const void* data, size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(data) + offset, sizeof(value));
    return value;
}

const char* StateWord(int changeType)
{
    // Change types 0 to 3 name the state. Any other value, such as 5 or -1, logs "Unknow".
    static const char* const kWords[] = {"Active", "InActive", "Remove", "ToBeActive"};
    return changeType >= 0 && changeType < 4 ? kWords[changeType] : "Unknow";
}

void MkChangedNotifyHandle(const void* data)
{
    int changeType = Field<int32_t>(data, kChangeTypeOffset);
    ZOK_LOG_INFO << "[pid:" << getpid() << "] master key (domainID=" << Field<uint32_t>(data, kDomainOffset)
                 << ";keyID=" << Field<uint32_t>(data, kKeyIdOffset) << ") had been " << StateWord(changeType);
    ZOK_LOG_INFO << "Notify code is PELK_QEL_NTF_MK_CHANGED,master key had been changed,changeType=" << changeType;
    ZOK_AUDIT_LOG(Logging::LOG_INFO) << "[QEL][master key update Success]";
}

void KeyStoreUpdate(const void* data)
{
    // For this notification, the data starts with a pointer to the path of the store file.
    const char* path = Field<const char*>(data, 0);
    ZOK_LOG_INFO << ">>>>> Notify code is [PELK_QEL_NTF_KEY_STORE_UPDATE], keystore had been updated "
                 << (path == nullptr ? "null ptr" : path);
    ZOK_AUDIT_LOG(Logging::LOG_INFO) << "[QEL][keystore update Success]";
}

void OneKspCorrupt(const void* data)
{
    const char* path = Field<const char*>(data, 0);
    ZOK_LOG_ERROR << ">>>>> Notify code is [PELK_QEL_NTF_ONE_KSF_CORRUPT], one key file is corrupt and failed to "
                     "fixed "
                  << (path == nullptr ? "null ptr" : path);
}

}  // namespace

void QltCallbackWriteLog(int level, const char* module, const char* function, unsigned line, const char* text)
{
    // An empty module name is rejected as well as null strings.
    if (module == nullptr || *module == '\0' || function == nullptr || text == nullptr) {
        ZOK_LOG_ERROR << "module name or function name or logCtx invalid";
        return;
    }
    // Trace lines are dropped entirely.
    if (level == QLT_LOG_TRACE) {
        return;
    }
    if (level == QLT_LOG_WARNING) {
        ZOK_LOG_WARN << "M:" << module << "-F:" << function << "-L:" << line << ":" << text;
    } else if (level == QLT_LOG_ERROR) {
        ZOK_LOG_ERROR << "M:" << module << "-F:" << function << "-L:" << line << ":" << text;
    } else {
        // Levels other than warning and error, information included, are logged as errors with a
        // prefix.
        ZOK_LOG_ERROR << "level not match M:" << module << "-F:" << function << "-L:" << line << ":" << text;
    }
}

void QltCallbackNotify(unsigned code, const void* data)
{
    // Returning here means the listener is never called with null data.
    if (data == nullptr) {
        ZOK_LOG_ERROR << "QltCallbackNotify pData is null";
        return;
    }
    switch (code) {
        // The root-key expiry code is compared with this file's own constant, not a library name.
        case kNotifyRootKeyExpire:
            ZOK_LOG_WARN << ">>>>> Notify code is [PELK_QEL_NTF_RK_EXPIRE], Root key will be expired after remainDays="
                         << Field<uint32_t>(data, kRemainDaysOffset);
            break;
        case PELK_QEL_NTF_MK_CHANGED:
            MkChangedNotifyHandle(data);
            break;
        case PELK_QEL_NTF_USING_EXPIRED_MK:
            ZOK_LOG_WARN << ">>>>> Notify code is [PELK_QEL_NTF_USING_EXPIRED_MK]";
            break;
        case PELK_QEL_NTF_KEY_STORE_CORRUPT:
            ZOK_LOG_ERROR << ">>>>> Notify code is [PELK_QEL_NTF_KEY_STORE_CORRUPT], the key file is corrupt";
            break;
        case PELK_QEL_NTF_WRI_KEY_STORE_FAIL:
            ZOK_LOG_ERROR << ">>>>> Notify code is [PELK_QEL_NTF_WRI_KEY_STORE_FAIL], ErrorCode = "
                          << Field<uint64_t>(data, 0);
            break;
        case PELK_QEL_NTF_KEY_STORE_UPDATE:
            KeyStoreUpdate(data);
            break;
        case PELK_QEL_NTF_ONE_KSF_CORRUPT:
            OneKspCorrupt(data);
            break;
        case PELK_QEL_NTF_KSF_INITOPENFAIL:
            ZOK_LOG_ERROR << ">>>>> Notify code is [PELK_QEL_NTF_KSF_INITOPENFAIL], Failed to open two key file";
            break;
        default:
            ZOK_LOG_WARN << "Notify code " << code << " is not supported";
            break;
    }
    // The listener runs after the log lines for every code, the unsupported ones included.
    QelNotifyListener listener = GetQelNotifyListener();
    if (listener != nullptr) {
        listener(code, data);
    }
}

// No events are processed; the slot only needs a function.
void QltCallbackDoEvents() {}

}  // namespace Zok
