#include "temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ZokTest {

TempDir::TempDir()
{
    char tmpl[] = "/tmp/zok_test_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& text, unsigned mode) const
{
    std::string path = File(name);
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), mode);
    return path;
}

std::string TempDir::MakeDir(const std::string& name, unsigned mode) const
{
    std::string path = File(name);
    fs::create_directories(path);
    chmod(path.c_str(), mode);
    return path;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "";
    }
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int FreePort(const std::string& ip)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    int port = -1;
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

ScopedChdir::ScopedChdir(const std::string& dir)
{
    char cwd[PATH_MAX] = {0};
    if (getcwd(cwd, sizeof(cwd)) != nullptr) {
        old_ = cwd;
    }
    if (chdir(dir.c_str()) != 0) {
        throw std::runtime_error("chdir failed: " + dir);
    }
}

ScopedChdir::~ScopedChdir()
{
    if (!old_.empty()) {
        (void)chdir(old_.c_str());
    }
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name)
{
    const char* old = std::getenv(name.c_str());
    if (old != nullptr) {
        hadOld_ = true;
        old_ = old;
    }
    if (value != nullptr) {
        setenv(name.c_str(), value, 1);
    } else {
        unsetenv(name.c_str());
    }
}

ScopedEnv::~ScopedEnv()
{
    if (hadOld_) {
        setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

}  // namespace ZokTest
