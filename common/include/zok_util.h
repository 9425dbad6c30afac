// Login name, string splitting, and the file toolkit: SHA-256 of files and
// strings, exclusive file locks, and restoring a file from a verified backup.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Utils {

// User name of the real user id; "" (after an error line) when there is none.
std::string GetLoginUser();

// Splits text at a one-character separator and returns the number of pieces.
// The search starts one character after a piece's start, so a separator at
// index 0 or right after another one stays in the next piece, and a trailing
// separator gives a last empty piece. pieces is emptied first.
int Split(const std::string& text, const std::string& separator, std::vector<std::string>& pieces);

// Copies backupFile into destinationDir (keeping its resolved base name) when
// its SHA-256 equals expectedSha256 (64 lower-case hex digits), checked again
// on the bytes actually copied. 0 on success, -1 otherwise; a failed restore
// leaves the destination as it was.
int FileRecovery(const std::string& backupFile, const std::string& expectedSha256,
                 const std::string& destinationDir);

// SHA-256 of the whole file as 64 lower-case hex digits; "" when it cannot be read.
std::string GetFileSHA256(const std::string& path);
// SHA-256 of what fd reads from its offset to the end of its file, read a
// block at a time, as 64 lower-case hex digits; "" on a read error.
std::string GetDescriptorSHA256(int fd);

// SHA-256 of every byte of data (zero bytes included) as 64 lower-case hex digits.
std::string GetStringSHA256(const std::string& data);

// True when the readable file's SHA-256 equals expectedSha256 exactly.
bool FileHashVerify(const std::string& path, const std::string& expectedSha256);

// Exclusive flock on fd, blocking until granted: 0, or -1 on failure.
int FileWLock(int fd);

// Releases the flock on fd.
void FileUnLock(int fd);

// Copies source to destination through a temporary file in the destination's
// folder that replaces it only when every byte is written: 0 or -1.
int FileCopy(const std::string& source, const std::string& destination);

// FileCopy while holding an exclusive flock on the source: 0 or -1.
int FileOverWrite(const std::string& source, const std::string& destination);

// JSON text of value; invalid UTF-8 in strings (from outside input) is
// replaced by U+FFFD instead of throwing.
std::string JsonDump(const nlohmann::json& value, int indent = -1);

}  // namespace Utils
