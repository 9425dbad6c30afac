#include "zok_common_utils.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace Zok {
namespace Common {

namespace {
// Work buffer for strerror_r; long enough for every glibc message.
constexpr size_t kErrnoBufferSize = 64;
// inet_ntop buffer for a dotted IPv4 text with its terminator.
constexpr size_t kInetBufferSize = 16;
constexpr const char* kNoErrorText = "Failed to get error message.";
}  // namespace

std::string StringErrno(int errnum)
{
    char buffer[kErrnoBufferSize] = {0};
    // The GNU form returns a pointer that may or may not point into buffer.
    const char* text = strerror_r(errnum, buffer, sizeof(buffer));
    if (text == nullptr || *text == '\0') {
        return kNoErrorText;
    }
    return text;
}

std::string StringInetNtop(in_addr address)
{
    char buffer[kInetBufferSize] = {0};
    if (inet_ntop(AF_INET, &address, buffer, sizeof(buffer)) == nullptr) {
        return "";
    }
    return buffer;
}

void GetRealPath(const std::string& path, std::string& resolved, int accessMode)
{
    resolved.clear();
    char buffer[PATH_MAX] = {0};
    if (realpath(path.c_str(), buffer) == nullptr) {
        return;
    }
    if (access(buffer, accessMode) == 0) {
        resolved = buffer;
    }
}

std::string GetZokConfigPath()
{
    static const std::string envName = "ZOK_CONFIG_PATH";
    const char* value = std::getenv(envName.c_str());
    return value != nullptr ? value : "./";
}

bool CheckAppName(const std::string& name)
{
    auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.empty() || !isLetter(name[0])) {
        return false;
    }
    for (char c : name) {
        if (!isLetter(c) && !isDigit(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace Common
}  // namespace Zok
