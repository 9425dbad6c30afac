#include "fresh_tag_record.h"

#include <dirent.h>

#include <fstream>
#include <iterator>

#include "daemon_work_dirs.h"
#include "offload_daemon.h"
#include "zok_common_interface.h"
#include "zok_file_replace.h"

namespace Zok::Offload::Device::Api::V1 {

namespace {
constexpr const char* kRecordRoot = "./zok_fresh_tags/";
constexpr mode_t kRecordDirMode = 0700;

std::string RecordDir(const std::string& user)
{
    return kRecordRoot + user + "/";
}

std::string RecordPath(const std::string& user, int32_t tag)
{
    return RecordDir(user) + std::to_string(tag);
}

std::string ReadName(const std::string& path)
{
    std::ifstream in(path);
    std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A name the registration would have refused names nothing.
    return Common::CheckAppName(name) ? name : std::string();
}
}  // namespace

bool RecordFreshTag(const std::string& user, int32_t tag, const std::string& appName)
{
    std::string path = RecordPath(user, tag);
    // A record whose folder's name a power loss undoes would go while the
    // tag's list entry stays: each folder on the way is flushed too.
    if (!CreateFolderDurably(kRecordRoot, kRecordDirMode) || !CreateFolderDurably(RecordDir(user), kRecordDirMode) ||
        !ReplaceFileContent(path, appName.data(), appName.size())) {
        ZOK_LOG_ERROR << "record fresh tag failed, path=" << path;
        return false;
    }
    return true;
}

void ForgetFreshTag(const std::string& user, int32_t tag)
{
    RemoveFile(RecordPath(user, tag));
}

void RemoveLeftTempRecords(const std::string& user)
{
    RemoveLeftTempFiles(RecordDir(user), [](const std::string& name) {
        int32_t tag = 0;
        return ParseTag(name, tag);
    });
}

std::map<int32_t, std::string> FreshTags(const std::string& user)
{
    std::map<int32_t, std::string> tags;
    DirHolder listing(opendir(RecordDir(user).c_str()));
    while (listing != nullptr) {
        dirent* entry = readdir(listing.get());
        if (entry == nullptr) {
            break;
        }
        int32_t tag = 0;
        // Names that hold no tag are the replace's temporary files.
        if (ParseTag(entry->d_name, tag)) {
            tags[tag] = ReadName(RecordPath(user, tag));
        }
    }
    return tags;
}

}  // namespace Zok::Offload::Device::Api::V1
