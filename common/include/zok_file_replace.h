// Replacing a file's content so that a reader sees either the old or the new
// bytes, never a mix, and an interrupted write never leaves a torn file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace Zok {

// Writes data to a new file beside path, flushes it to disk, gives it the
// mode of the file it replaces (0600 for a new one) and renames it over path
// (over the target when path is a symbolic link); the folder is flushed too.
// False, after an error line, when any step fails; path is then unchanged,
// unless the folder's flush itself failed after the rename (path may then
// hold the new bytes, which a crash may undo).
bool ReplaceFileContent(const std::string& path, const void* data, size_t length);

// Writes every byte, retrying short writes and EINTR; false on an error.
bool WriteAll(int fd, const void* data, size_t length);

// rename, then a flush of the folder so the new name survives a crash.
// False (errno kept) when the rename or the flush fails; a folder that
// cannot be opened to be flushed fails it before the rename.
bool RenameDurably(const std::string& from, const std::string& to);

// Makes folder with mode unless it exists, then flushes its parent so its
// name survives a crash. False, after an error line, when either fails.
bool CreateFolderDurably(const std::string& folder, mode_t mode);

// Removes from folder the temporary files that replaces of a process killed
// on the way left: regular files named <name> + ".tmp." + six letters or
// digits, for each <name> whose file in folder replacedHere says is replaced
// with ReplaceFileContent. Nothing else is touched.
void RemoveLeftTempFiles(const std::string& folder, const std::function<bool(const std::string&)>& replacedHere);

}  // namespace Zok
