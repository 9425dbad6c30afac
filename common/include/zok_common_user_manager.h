// The users the device configuration names ("user_list" in
// "zok_offload.conf"), looked up by name, and the process's own login name.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "zok_user.h"

namespace Zok {
namespace Common {
namespace User {

class ZokCommonUserManager {
public:
    // Created on first use: login name, then the first load.
    static ZokCommonUserManager& GetInstance();

    // Rebuilds the list from a "user_list" value: one record per object
    // entry, stopping at the first entry that is not an object.
    void ReloadUserConfig(const nlohmann::json& userList);
    // Reloads from the current value of the configuration key.
    void ReloadFromConfig();
    // First record named name; the empty record (after an error line) if none.
    ZokUser GetZokUser(const std::string& name);
    // user_id of the first record named name; 0 (after an error line) if none.
    uint32_t Check(const std::string& name);
    const std::string& GetCurUser() const { return loginName; }
    std::vector<std::string> GetUserNames();

private:
    ZokCommonUserManager();
    ZokCommonUserManager(const ZokCommonUserManager&) = delete;
    ZokCommonUserManager& operator=(const ZokCommonUserManager&) = delete;

    // A reload on one thread never shows a half-built list to a lookup.
    std::mutex usersMutex;
    std::vector<ZokUser> users;
    // Name -> position of the first record with that name.
    std::unordered_map<std::string, size_t> nameIndex;
    // Set once at creation; never changes.
    const std::string loginName;
};

ZokUser ZokCommonUserGetZokUser(const std::string& name);
uint32_t ZokCommonUserCheck(const std::string& name);
// Login name of the process's real user, whether configured or not.
std::string ZokCommonUserGetCurUser();
// Every record's name in list order, duplicates and empty names included.
std::vector<std::string> ZokCommonUserGetUserList();
void ZokCommonUserReloadUser();

}  // namespace User
}  // namespace Common
}  // namespace Zok
