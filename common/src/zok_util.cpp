#include "zok_util.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "zok_common_utils.h"
#include "zok_file_replace.h"
#include "zok_log.h"
#include "zok_unique_fd.h"

namespace Utils {

namespace {
// Files are copied through one buffer of this size.
constexpr size_t kCopyBlockSize = 4096;
// getpwuid_r buffer when sysconf gives no hint.
constexpr size_t kPasswdBufferSize = 16384;
// Mode of a copy whose destination did not exist before.
constexpr mode_t kNewFileMode = 0600;
// Suffix for mkstemp: the temporary copy sits next to its destination.
constexpr const char* kTempSuffix = ".tmpXXXXXX";

// Removes the temporary file unless the copy was committed.
class TempFile {
public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    ~TempFile()
    {
        if (!committed_) {
            unlink(path_.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return path_; }
    void Commit() { committed_ = true; }

private:
    std::string path_;
    bool committed_ = false;
};

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new())
    {
        ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
    }
    void Update(const char* data, size_t size) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1; }
    // 64 lower-case hex digits; "" when OpenSSL failed.
    std::string Hex()
    {
        static const char hexDigits[] = "0123456789abcdef";
        unsigned char digest[EVP_MAX_MD_SIZE] = {0};
        unsigned int size = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) {
            return "";
        }
        std::string text;
        for (unsigned int i = 0; i < size; ++i) {
            text.push_back(hexDigits[digest[i] >> 4]);
            text.push_back(hexDigits[digest[i] & 0x0f]);
        }
        return text;
    }

private:
    struct CtxFree {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
    bool ok_ = false;
};

// Hands every block read from fd to sink until the end of the file; false on
// a read error or when sink refuses a block.
bool ReadBlocks(int fd, const std::function<bool(const char*, size_t)>& sink, size_t blockSize = kCopyBlockSize)
{
    std::vector<char> buffer(blockSize, 0);
    for (;;) {
        ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (!sink(buffer.data(), static_cast<size_t>(got))) {
            return false;
        }
    }
}

// Copies every byte and hashes what was copied.
bool CopyContent(int from, int to, Sha256& digest)
{
    return ReadBlocks(from, [to, &digest](const char* data, size_t size) {
        digest.Update(data, size);
        return Zok::WriteAll(to, data, size);
    });
}

// A replaced file keeps its permission bits; a new one gets kNewFileMode.
mode_t DestinationMode(const std::string& destination)
{
    struct stat info {};
    if (stat(destination.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        return info.st_mode & 07777;
    }
    return kNewFileMode;
}

// Fills the temporary copy and moves it over the destination; with an
// expected digest, only when the bytes copied have that digest.
bool CommitCopy(int source, TempFile& temp, Zok::UniqueFd& tempFd, const std::string& destination,
                const std::string* expectedSha256)
{
    Sha256 digest;
    if (fchmod(tempFd.Get(), DestinationMode(destination)) != 0 || !CopyContent(source, tempFd.Get(), digest) ||
        fsync(tempFd.Get()) != 0) {
        return false;
    }
    if (expectedSha256 != nullptr && digest.Hex() != *expectedSha256) {
        return false;
    }
    if (!tempFd.Close()) {
        return false;
    }
    if (rename(temp.Path().c_str(), destination.c_str()) != 0) {
        return false;
    }
    temp.Commit();
    return true;
}

int CopyFile(const std::string& source, const std::string& destination, const std::string* expectedSha256)
{
    Zok::UniqueFd sourceFd(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!sourceFd.Valid()) {
        ZOK_LOG_ERROR << "Source file :" << source << " can't open";
        return -1;
    }
    std::string pattern = destination + kTempSuffix;
    Zok::UniqueFd tempFd(mkostemp(&pattern[0], O_CLOEXEC));
    if (!tempFd.Valid()) {
        ZOK_LOG_ERROR << "Destination file :" << destination << " can't open";
        return -1;
    }
    TempFile temp(pattern);
    if (!CommitCopy(sourceFd.Get(), temp, tempFd, destination, expectedSha256)) {
        ZOK_LOG_ERROR << "Copy file: " << source << "to: " << destination << " failed";
        return -1;
    }
    return 0;
}

// Copies under an exclusive flock on the source, so that restores from the
// same backup run one after the other.
int OverWrite(const std::string& source, const std::string& destination, const std::string* expectedSha256)
{
    Zok::UniqueFd sourceFd(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!sourceFd.Valid()) {
        ZOK_LOG_ERROR << "Recovery file :" << source << " can't open";
        return -1;
    }
    if (FileWLock(sourceFd.Get()) != 0) {
        return -1;
    }
    int result = CopyFile(source, destination, expectedSha256);
    FileUnLock(sourceFd.Get());
    return result;
}
}  // namespace

std::string GetLoginUser()
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : kPasswdBufferSize);
    struct passwd entry {};
    struct passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
        ZOK_LOG_ERROR << "Get current user fail";
        return "";
    }
    return result->pw_name;
}

int Split(const std::string& text, const std::string& separator, std::vector<std::string>& pieces)
{
    pieces.clear();
    if (text.empty()) {
        return 0;
    }
    size_t start = 0;
    for (;;) {
        size_t match = text.find(separator, start + 1);
        if (match == std::string::npos) {
            pieces.push_back(text.substr(start));
            return static_cast<int>(pieces.size());
        }
        pieces.push_back(text.substr(start, match - start));
        start = match + 1;
    }
}

std::string GetStringSHA256(const std::string& data)
{
    Sha256 digest;
    digest.Update(data.data(), data.size());
    return digest.Hex();
}

std::string GetDescriptorSHA256(int fd)
{
    Sha256 digest;
    // Large blocks: the files hashed here are whole images.
    constexpr size_t kHashBlockSize = 1 << 20;
    bool read = ReadBlocks(
        fd,
        [&digest](const char* data, size_t size) {
            digest.Update(data, size);
            return true;
        },
        kHashBlockSize);
    // A read error (a folder, an I/O fault) must not pass for the digest of what was read.
    return read ? digest.Hex() : "";
}

std::string GetFileSHA256(const std::string& path)
{
    Zok::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string digest = fd.Valid() ? GetDescriptorSHA256(fd.Get()) : "";
    if (digest.empty()) {
        ZOK_LOG_ERROR << "Open file :" << path << " failed";
    }
    return digest;
}

bool FileHashVerify(const std::string& path, const std::string& expectedSha256)
{
    std::string resolved;
    Zok::Common::GetRealPath(path, resolved, R_OK);
    if (resolved.empty()) {
        ZOK_LOG_ERROR << "Hash check file :" << path << " does not exist or can't read";
        return false;
    }
    std::string digest = GetFileSHA256(resolved);
    return !digest.empty() && digest == expectedSha256;
}

int FileWLock(int fd)
{
    if (flock(fd, LOCK_EX) != 0) {
        ZOK_LOG_ERROR << "Lock file :" << fd << " failed";
        return -1;
    }
    return 0;
}

void FileUnLock(int fd)
{
    if (flock(fd, LOCK_UN) != 0) {
        ZOK_LOG_ERROR << "UnLock file :" << fd << " failed";
    }
}

int FileCopy(const std::string& source, const std::string& destination)
{
    return CopyFile(source, destination, nullptr);
}

int FileOverWrite(const std::string& source, const std::string& destination)
{
    return OverWrite(source, destination, nullptr);
}

int FileRecovery(const std::string& backupFile, const std::string& expectedSha256,
                 const std::string& destinationDir)
{
    std::string backup;
    Zok::Common::GetRealPath(backupFile, backup, R_OK);
    if (backup.empty()) {
        ZOK_LOG_ERROR << "Recovery file :" << backupFile << " does not exist or can't read";
        return -1;
    }
    if (!FileHashVerify(backup, expectedSha256)) {
        return -1;
    }
    std::string dir;
    Zok::Common::GetRealPath(destinationDir, dir, W_OK);
    if (dir.empty()) {
        ZOK_LOG_ERROR << "Destination path :" << destinationDir << " does not exist or can't read";
        return -1;
    }
    // backup is canonical and absolute, so its base name follows the last '/'.
    std::string destination = dir + "/" + backup.substr(backup.rfind('/') + 1);
    // The bytes copied are checked again: the backup may change after the check above.
    return OverWrite(backup, destination, &expectedSha256);
}

std::string JsonDump(const nlohmann::json& value, int indent)
{
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace Utils
