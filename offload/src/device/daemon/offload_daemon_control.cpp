// Control files: operators steer the running daemon by creating files in its
// working directory; each is acted on in the periodic step, audited and
// removed. Also the executor commands (start, stop, kill).
#include <dirent.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>

#include "daemon_work_dirs.h"
#include "offload_daemon.h"
#include "offload_op_message.h"
#include "zok_common_interface.h"
#include "zok_link_target_if.h"

namespace Zok::Offload::Device::Api::V1 {

namespace {
// All these paths are relative, so they resolve against the process's current directory: the stop
// and tag files sit under control/, the two reload files directly in that directory.
constexpr const char* kControlDir = "control";
constexpr const char* kStopFile = "control/daemon.stop";
constexpr const char* kStopFileName = "daemon.stop";
constexpr const char* kConfigReloadFile = "zok_offload.conf.reload";
constexpr const char* kWhiteListReloadFile = "ip_white_list.reload";

// The per-tag files in the order they are acted on.
struct TagFileKind {
    const char* suffix;
    int32_t op;
};
constexpr TagFileKind kTagFileKinds[] = {
    {".start", EXECUTOR_CMD_START},
    {".kill", EXECUTOR_CMD_KILL},
    {".stop", EXECUTOR_CMD_STOP},
};

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    // The text must be strictly longer than the suffix, so a file named just ".kill" would leave
    // an empty tag and does not match; "12.kill" compares its last 5 characters and matches.
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void Audit(Logging::LogLevel level, const std::string& auditText, const std::string& serviceText)
{
    ZOK_AUDIT_LOG(level) << "[Offload][" << auditText << "]";
    ZOK_LOG_TO(ZOK_SERVICE_LOG_ID, level) << serviceText;
}
}  // namespace

bool ParseTag(const std::string& text, int32_t& tag)
{
    constexpr size_t kMaxDigits = 10;
    // Only unsigned decimal text of 1 to 10 digits passes, so stoll below cannot throw or
    // overflow: ten nines still fit in a long long.
    if (text.empty() || text.size() > kMaxDigits || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    long long value = std::stoll(text);
    // The round trip rejects leading zeros: "007" becomes 7, prints as "7" and is refused, so one
    // tag has one file name; "2147483648" fails the range test.
    if (value > INT32_MAX || std::to_string(value) != text) {
        return false;
    }
    tag = static_cast<int32_t>(value);
    return true;
}

void OffloadDaemon::CheckControlFile()
{
    // A stop file only sets stopFlag; the rest of this step, reloads and tag files included, still
    // runs.
    if (Exists(kStopFile)) {
        Audit(Logging::LOG_WARNING, "access daemon.stop file, will stop zok_daemon",
              "access daemon.stop, will stop zok_daemon");
        stopFlag.store(true);
        RemoveFile(kStopFile);
    }
    if (Exists(kConfigReloadFile)) {
        Audit(Logging::LOG_INFO, "access zok_offload.conf.reload file",
              "access zok_offload.conf.reload file, reload user list");
        // The user list is read from the file again, not from the copy read at start.
        (void)ZokCommonReloadFile(CONFIG_FILE_TARGET);
        Common::User::ZokCommonUserReloadUser();
        UpdateUserList(Common::User::ZokCommonUserGetUserList());
        RemoveFile(kConfigReloadFile);
    }
    if (Exists(kWhiteListReloadFile)) {
        Audit(Logging::LOG_INFO, "access ip_white_list.reload file", "access ip_white_list.reload file, reload ip_white_list");
        (void)ZokUpdateAddIpList();
        RemoveFile(kWhiteListReloadFile);
    }
    // Iterates a copy, so changes to userList made while serving one user cannot disturb the loop.
    // Each user rescans the tag files, and a file removed while serving an earlier user is gone
    // for later ones.
    for (const std::string& user : std::vector<std::string>(userList)) {
        CheckUsersExecutor(user);
    }
}

std::map<std::string, std::set<int32_t>> OffloadDaemon::ScanTagFiles()
{
    std::map<std::string, std::set<int32_t>> tags;
    DirHolder listing(opendir(kControlDir));
    if (listing == nullptr) {
        return tags;
    }
    while (dirent* entry = readdir(listing.get())) {
        std::string name = entry->d_name;
        for (const TagFileKind& kind : kTagFileKinds) {
            // daemon.stop ends in .stop but is handled by CheckControlFile; skipping it keeps it
            // out of the bad-name warning. "." and ".." are too short to match any suffix.
            if (name == kStopFileName || !EndsWith(name, kind.suffix)) {
                continue;
            }
            int32_t tag = 0;
            if (ParseTag(name.substr(0, name.size() - std::string(kind.suffix).size()), tag)) {
                tags[kind.suffix].insert(tag);
            } else if (badControlFiles.insert(name).second) {
                ZOK_LOG_WARN << "control file " << kControlDir << "/" << name << " names no tag, left alone";
            }
        }
    }
    return tags;
}

void OffloadDaemon::CheckUsersExecutor(const std::string& user)
{
    // Only tags in the application list are acted on; a file naming an unlisted tag stays until
    // its tag is listed.
    std::vector<int> listed = AppInfoManager::GetInstance().GetAllAppTag();
    std::map<std::string, std::set<int32_t>> present = ScanTagFiles();
    for (const TagFileKind& kind : kTagFileKinds) {
        const std::set<int32_t>& tags = present[kind.suffix];
        for (int tag : listed) {
            if (tags.count(tag) == 0) {
                continue;
            }
            std::string path = std::string(kControlDir) + "/" + std::to_string(tag) + kind.suffix;
            Audit(Logging::LOG_INFO, "access file:" + path, "access file:" + path);
            SendCmdToExecutor(user, kind.op, tag);
            RemoveFile(path);
            // At most one file per kind is handled per call, the first in the order of listed
            // tags; the rest wait for a later call, which may be for the next user.
            break;
        }
    }
}

void OffloadDaemon::SendCmdToExecutor(const std::string& user, int32_t op, int32_t tag)
{
    ZOK_LOG_DEBUG << "SendCmdToExecutor, user is " << user << ", op is " << op;
    auto table = userMap.find(user);
    if (op == EXECUTOR_CMD_START) {
        // A start for a tag this user already has a record for does nothing, though its file is
        // still removed; otherwise the app list is reread so a tag listed since is found.
        if (table != userMap.end() && table->second.find(tag) != table->second.end()) {
            return;
        }
        AppInfoManager& apps = AppInfoManager::GetInstance();
        if (apps.ReadAppInfo() != 0) {
            ZOK_LOG_WARN << "read app info failed";
            return;
        }
        if (!apps.IsAppInList(tag)) {
            ZOK_LOG_WARN << "executorTag is not exist, tag=" << tag;
            return;
        }
        ApplicationInfo app = apps.GetAppInfoByTag(tag);
        OffloadOpInitDeviceData data{};
        data.queueId = static_cast<uint32_t>(-1);
        data.deviceType = static_cast<uint32_t>(-1);
        data.tag = static_cast<uint32_t>(tag);
        if (SetAppName(data, app.app_name) != ZOK_SUCCESS) {
            ZOK_LOG_WARN << "set app name failed, app name=" << app.app_name;
            return;
        }
        ZOK_LOG_DEBUG << "create executor user is " << user << ", tag is " << tag;
        (void)CreateExecutor(user, data);
        return;
    }
    if (table == userMap.end()) {
        return;
    }
    // Stop and kill reach every record of this tag in the user's table; a user without a table is
    // ignored.
    for (auto& record : table->second) {
        if (record.second.tag == tag) {
            KillRecord(record.second, op);
        }
    }
}

void OffloadDaemon::KillRecord(ExecutorInfo& info, int32_t op)
{
    // The record is marked retiring, so SendQueueToExecutor refuses new queues for it; a later
    // CreateExecutor for the tag resets restartCount to 0.
    info.restartCount = kRestartLimit;
    info.retiring = true;
    DaemonOffloadMsg message;
    message.cmd = op;
    int ret = ZokCommonIPCSendRetry(info.ipcId, DAEMON_OFFLOAD_MSG, message, IPC_FRAME_SIZE);
    // ZokCommonIPCSendRetry tries up to 11 times; only a full frame counts as sent, and a failure
    // is only logged while the record stays retiring.
    if (ret == IPC_FRAME_SIZE) {
        ZOK_LOG_DEBUG << "ZokCommonIPCSend success! id is " << info.ipcId << ", type is " << DAEMON_OFFLOAD_MSG
                      << ", len is " << IPC_FRAME_SIZE;
    } else {
        ZOK_LOG_ERROR << "ZokCommonIPCSend error! ret is " << ret << ", len is " << IPC_FRAME_SIZE << ", data is "
                      << static_cast<const void*>(&message);
    }
}

}  // namespace Zok::Offload::Device::Api::V1
