// Test fixtures' scratch space: a fresh folder under /tmp, removed with its
// contents when the object ends; and a free TCP port on loopback.
#pragma once

#include <string>

namespace ZokTest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // Path of a name inside the folder.
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Writes text to a file inside the folder (creating sub-folders) and returns its path.
    std::string Write(const std::string& name, const std::string& text, unsigned mode = 0600) const;
    // Makes a sub-folder (and its parents) and returns its path.
    std::string MakeDir(const std::string& name, unsigned mode = 0700) const;

private:
    std::string path_;
};

// Reads a whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// A TCP port on the given loopback address that nothing listens on right now.
int FreePort(const std::string& ip = "127.0.0.1");

// Runs the body with the working directory changed, restoring it afterwards.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string& dir);
    ~ScopedChdir();

private:
    std::string old_;
};

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value);
    ~ScopedEnv();

private:
    std::string name_;
    bool hadOld_ = false;
    std::string old_;
};

}  // namespace ZokTest
