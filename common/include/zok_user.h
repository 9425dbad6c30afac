// One configured user of the device, as an entry of "user_list" gives it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace Zok {
namespace Common {
namespace User {

class ZokUser {
public:
    ZokUser() = default;
    ZokUser(uint32_t id, std::string name, std::string directory)
        : user_id(id), user_name(std::move(name)), user_directory(std::move(directory))
    {
    }

    bool operator==(const ZokUser& other) const
    {
        return user_id == other.user_id && user_name == other.user_name && user_directory == other.user_directory;
    }
    bool operator!=(const ZokUser& other) const { return !(*this == other); }

    uint32_t user_id = 0;
    // The login name; the key of every lookup.
    std::string user_name;
    // Kept exactly as configured; never resolved or looked for on disk.
    std::string user_directory;
};

// Fills user from {"user_id", "user_name", "user_directory"} in that order.
// A missing or mistyped member is logged and ends the conversion; the
// fields read before it keep their new values. Never throws.
void from_json(const nlohmann::json& entry, ZokUser& user);

}  // namespace User
}  // namespace Common
}  // namespace Zok
