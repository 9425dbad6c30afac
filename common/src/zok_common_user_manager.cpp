/*
 * Keeps the configured users in memory and finds them by name. The single instance is built on
 * first use. It records the login name and loads the user list from configuration. A reload clears
 * and rebuilds the user vector and the name-to-position index under the same mutex that every
 * lookup takes, so a reader never sees the two out of step. The free functions at the end forward
 * to that instance.
 */
#include "zok_common_user_manager.h"

#include "zok_common_config.h"
#include "zok_log.h"
#include "zok_util.h"

namespace Zok {
namespace Common {
namespace User {

ZokCommonUserManager& ZokCommonUserManager::GetInstance()
{
    static ZokCommonUserManager instance;
    return instance;
}

// loginName is set before the first load, and a reload never changes it.
ZokCommonUserManager::ZokCommonUserManager() : loginName(Utils::GetLoginUser())
{
    ReloadFromConfig();
}

void ZokCommonUserManager::ReloadFromConfig()
{
    ReloadUserConfig(ZokCommonGetStructValue(TARGET_CONFIG_USER_LIST));
}

void ZokCommonUserManager::ReloadUserConfig(const nlohmann::json& userList)
{
    ZOK_LOG_INFO << "Load configuration to a ZokCommonUserManager instance.";
    std::lock_guard<std::mutex> lock(usersMutex);
    nameIndex.clear();
    users.clear();
    // Both containers were emptied above, so a value that is not an array leaves no users.
    if (!userList.is_array()) {
        ZOK_LOG_WARN << "user config type error, cur type is " << static_cast<int>(userList.type());
        return;
    }
    size_t count = userList.size();
    users.reserve(count);
    nameIndex.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const nlohmann::json& entry = userList[i];
        if (!entry.is_object()) {
            ZOK_LOG_WARN << "data[" << i << "] type error, cur type is " << static_cast<int>(entry.type());
            // Entries before the bad one stay loaded; it and every later entry are dropped.
            return;
        }
        users.emplace_back();
        from_json(entry, users.back());
        // emplace keeps the first position for a name, so with two entries of one name the lookups
        // find the earlier one while GetUserNames lists both. i matches the position in users
        // because each accepted entry is appended.
        nameIndex.emplace(users.back().user_name, i);
    }
}

ZokUser ZokCommonUserManager::GetZokUser(const std::string& name)
{
    std::lock_guard<std::mutex> lock(usersMutex);
    auto it = nameIndex.find(name);
    if (it == nameIndex.end()) {
        ZOK_LOG_ERROR << "GetZokUser failed, user " << name << " is not in the configuration file";
        return ZokUser();
    }
    return users[it->second];
}

uint32_t ZokCommonUserManager::Check(const std::string& name)
{
    std::lock_guard<std::mutex> lock(usersMutex);
    auto it = nameIndex.find(name);
    if (it == nameIndex.end()) {
        ZOK_LOG_ERROR << "Check failed, \"" << name << "\" is not in the configuration file";
        return 0;
    }
    return users[it->second].user_id;
}

std::vector<std::string> ZokCommonUserManager::GetUserNames()
{
    std::lock_guard<std::mutex> lock(usersMutex);
    std::vector<std::string> names;
    names.reserve(users.size());
    for (const auto& user : users) {
        names.push_back(user.user_name);
    }
    return names;
}

ZokUser ZokCommonUserGetZokUser(const std::string& name)
{
    return ZokCommonUserManager::GetInstance().GetZokUser(name);
}

uint32_t ZokCommonUserCheck(const std::string& name)
{
    return ZokCommonUserManager::GetInstance().Check(name);
}

std::string ZokCommonUserGetCurUser()
{
    return ZokCommonUserManager::GetInstance().GetCurUser();
}

std::vector<std::string> ZokCommonUserGetUserList()
{
    return ZokCommonUserManager::GetInstance().GetUserNames();
}

void ZokCommonUserReloadUser()
{
    ZokCommonUserManager::GetInstance().ReloadFromConfig();
}

}  // namespace User
}  // namespace Common
}  // namespace Zok
