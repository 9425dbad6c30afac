#include "zok_user.h"

#include <cmath>
#include <limits>

#include "zok_log.h"

namespace Zok {
namespace Common {
namespace User {

namespace {
// A number truncated toward zero keeps its low 32 bits; one that no 64-bit
// integer holds (or not a number at all) gives 0.
uint32_t TruncateToId(double value)
{
    double whole = std::trunc(value);
    if (!std::isfinite(whole) || whole < static_cast<double>(std::numeric_limits<int64_t>::min()) ||
        whole >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
        return 0;
    }
    return static_cast<uint32_t>(static_cast<int64_t>(whole));
}

uint32_t ReadUserId(const nlohmann::json& id)
{
    if (id.is_number_float()) {
        return TruncateToId(id.get<double>());
    }
    if (id.is_number_integer()) {
        return static_cast<uint32_t>(id.get<uint64_t>());
    }
    // Booleans give 1 and 0; any other type raises the library's own error.
    return id.get<uint32_t>();
}
}  // namespace

void from_json(const nlohmann::json& entry, ZokUser& user)
{
    try {
        user.user_id = ReadUserId(entry.at("user_id"));
        user.user_name = entry.at("user_name").get<std::string>();
        user.user_directory = entry.at("user_directory").get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        ZOK_LOG_ERROR << "error occurred when writing json to ZokUser, errMsg: " << e.what();
    }
}

}  // namespace User
}  // namespace Common
}  // namespace Zok
