// Small silent helpers every process uses: error and address texts, path
// resolution with an access check, the configuration directory, the
// application-name rule. None of them logs.
#pragma once

#include <netinet/in.h>

#include <string>

namespace Zok {
namespace Common {

// Text of an errno value; "Failed to get error message." when there is none.
std::string StringErrno(int errnum);

// Dotted IPv4 text of the address; "" when the conversion fails.
std::string StringInetNtop(in_addr address);

// resolved = canonical absolute path of path when it exists and access() with
// accessMode (R_OK, W_OK, X_OK, F_OK or a mix) succeeds on it; else "".
void GetRealPath(const std::string& path, std::string& resolved, int accessMode);

// Value of ZOK_CONFIG_PATH when set (even empty), else "./"; used unchanged.
std::string GetZokConfigPath();

// True for a non-empty name of ASCII letters, digits and '_' that does not
// start with a digit.
bool CheckAppName(const std::string& name);

}  // namespace Common
}  // namespace Zok
