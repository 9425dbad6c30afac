/*
 * Test helpers that clean up after themselves. TempDir owns a fresh folder under /tmp and deletes
 * it with all its contents when destroyed. ScopedChdir and ScopedEnv restore the working folder
 * and an environment variable at scope exit. ReadFile reads a whole file, and FreePort finds a TCP
 * port that a test server can bind.
 */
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
#include <mutex>
#include <random>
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
    // The error_code overload does not throw, so a folder that cannot be fully removed does not
    // end the test.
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
    // chmod after writing sets the exact mode whatever the umask.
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
        // A missing file and an empty one both give "".
        return "";
    }
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// Binds ip:port (0: any port) and returns the port bound, or -1.
int TryBind(const std::string& ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    int bound = -1;
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        bound = ntohs(addr.sin_port);
    }
    // Closing releases the port, so it is reported free but not held; another process can take it
    // before the caller binds.
    close(fd);
    return bound;
}

// First port of the kernel's ephemeral range (32768 when unreadable).
int EphemeralLow()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768;
    in >> low;
    // A failed read leaves the stream false, so the default is returned.
    return in ? low : 32768;
}

}  // namespace

int FreePort(const std::string& ip)
{
    // Picked below the ephemeral range: every outgoing connect of the tests
    // running beside this one takes its local port from that range, so a port
    // found free there could be taken before the daemon under test binds it.
    // Random, so test programs started at once pick different ports.
    constexpr int kLowest = 10000;
    static std::mutex lock;
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    int high = EphemeralLow() - 1;
    // Needs at least 1000 candidate ports. With a low end of 32768, picks come from 10000 to
    // 32767. After 200 failed binds, or with a narrower range, port 0 lets the kernel choose.
    if (high - kLowest >= 1000) {
        // Guards rng, which every caller shares.
        std::lock_guard<std::mutex> guard(lock);
        std::uniform_int_distribution<int> pick(kLowest, high);
        for (int attempt = 0; attempt < 200; ++attempt) {
            int port = TryBind(ip, pick(rng));
            if (port > 0) {
                return port;
            }
        }
    }
    return TryBind(ip, 0);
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
    // If getcwd failed there is nothing to return to, and the folder stays changed.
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
    // An unset variable is unset again rather than left empty.
    if (hadOld_) {
        setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

}  // namespace ZokTest
