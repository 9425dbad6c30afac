#include "zok_file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "zok_common_utils.h"
#include "zok_log.h"
#include "zok_unique_fd.h"

namespace Zok {
namespace {

// Mode of a file that did not exist before: only its owner reads it.
constexpr mode_t kNewFileMode = 0600;
constexpr const char* kTempPattern = ".tmp.XXXXXX";
// The end of the pattern that mkostemp makes unique, with letters and digits.
constexpr size_t kTempUniqueLength = 6;

// The file that is really replaced: the target of a symbolic link, else path.
std::string Destination(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        char resolved[PATH_MAX] = {0};
        if (realpath(path.c_str(), resolved) != nullptr) {
            return resolved;
        }
    }
    return path;
}

// The folder that holds path's name; a trailing '/' names no entry of its own.
std::string Folder(std::string path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Opened before a name in it changes: a folder that cannot be opened to be
// flushed then leaves every name as it was.
UniqueFd OpenFolder(const std::string& folder)
{
    return UniqueFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A name is durable once its folder is flushed.
bool FlushFolder(const UniqueFd& folder)
{
    return fsync(folder.Get()) == 0;
}


// The name of the file whose replace writes to temporary file name, or ""
// when name is no temporary file of a replace.
std::string ReplacedName(const std::string& name)
{
    const size_t patternLength = strlen(kTempPattern);
    const size_t fixedLength = patternLength - kTempUniqueLength;
    if (name.size() <= patternLength) {
        return "";
    }
    size_t patternAt = name.size() - patternLength;
    if (name.compare(patternAt, fixedLength, kTempPattern, fixedLength) != 0 ||
        !std::all_of(name.end() - kTempUniqueLength, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
        return "";
    }
    return name.substr(0, patternAt);
}

}  // namespace

bool WriteAll(int fd, const void* buffer, size_t length)
{
    const auto* data = static_cast<const unsigned char*>(buffer);
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReplaceFileContent(const std::string& path, const void* data, size_t length)
{
    std::string target = Destination(path);
    std::vector<char> temp(target.begin(), target.end());
    temp.insert(temp.end(), kTempPattern, kTempPattern + strlen(kTempPattern) + 1);
    UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (fd.Get() < 0) {
        int err = errno;
        ZOK_LOG_ERROR << "Cannot create a file beside " << target << ": " << Common::StringErrno(err);
        return false;
    }
    struct stat old {};
    mode_t mode = stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : kNewFileMode;
    bool ok = fchmod(fd.Get(), mode) == 0 && WriteAll(fd.Get(), data, length) &&
              fsync(fd.Get()) == 0;
    ok = fd.Close() && ok;
    ok = ok && RenameDurably(temp.data(), target);
    if (!ok) {
        int err = errno;
        unlink(temp.data());
        ZOK_LOG_ERROR << "Cannot write " << target << ": " << Common::StringErrno(err);
        return false;
    }
    return true;
}

bool RenameDurably(const std::string& from, const std::string& to)
{
    UniqueFd folder = OpenFolder(Folder(to));
    return folder.Valid() && rename(from.c_str(), to.c_str()) == 0 && FlushFolder(folder);
}

bool CreateFolderDurably(const std::string& folder, mode_t mode)
{
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
        int err = errno;
        ZOK_LOG_ERROR << "Cannot make the folder " << folder << ": " << Common::StringErrno(err);
        return false;
    }
    // Also for a folder made before: the run that made it may have ended
    // before its name was flushed.
    UniqueFd parent = OpenFolder(Folder(folder));
    if (!parent.Valid() || !FlushFolder(parent)) {
        int err = errno;
        ZOK_LOG_ERROR << "Cannot flush the folder of " << folder << ": " << Common::StringErrno(err);
        return false;
    }
    return true;
}

void RemoveLeftTempFiles(const std::string& folder, const std::function<bool(const std::string&)>& replacedHere)
{
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.c_str()), closedir);
    while (dirent* entry = listing != nullptr ? readdir(listing.get()) : nullptr) {
        std::string replaced = ReplacedName(entry->d_name);
        std::string path = folder + "/" + entry->d_name;
        struct stat info {};
        if (replaced.empty() || !replacedHere(replaced) || lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        if (unlink(path.c_str()) != 0) {
            int err = errno;
            ZOK_LOG_ERROR << "Cannot remove " << path << ": " << Common::StringErrno(err);
        } else {
            ZOK_LOG_INFO << "Removed " << path << ", left by a replace of " << replaced << " that did not end";
        }
    }
}

}  // namespace Zok
