// The configuration table behind zok_common_config.h: one record per file,
// one entry per key, indexed by number. Private to libzok_common (and tests).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "zok_common_config.h"

namespace Zok {

struct ConfigFileInfo {
    uint32_t fileKey = 0;
    uint32_t readMask = 0;
    // Empty for a file that is never read.
    std::string fileName;
    // The file has been read, or must not be read.
    bool loaded = false;
    // JSON member name -> {ConfigValueType, key}.
    std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> members;
};

using ConfigFileSlot = std::unique_ptr<ConfigFileInfo>;

template <typename T>
struct ConfigEntry {
    int32_t key = 0;
    // JSON member name.
    std::string name;
    // May be empty; a candidate it refuses is not stored.
    std::function<bool(const T&)> validator;
    T defaultValue{};
    T value{};
    // The table slot of the key's file, so the entry follows a replaced record.
    const ConfigFileSlot* file = nullptr;
};

using ConfigNumEntry = ConfigEntry<int32_t>;
using ConfigStringEntry = ConfigEntry<std::string>;
using ConfigStructEntry = ConfigEntry<nlohmann::json>;

struct ConfigTable {
    // Key numbers 1..35 index the entry arrays directly (0 and 36 stay empty).
    static constexpr size_t kKeySlots = 37;
    // File keys 0..6 index the file array (7 stays empty).
    static constexpr size_t kFileSlots = 8;

    // Declared in reverse destruction order: files go first, numbers last.
    std::array<std::unique_ptr<ConfigNumEntry>, kKeySlots> numEntries;
    std::array<std::unique_ptr<ConfigStringEntry>, kKeySlots> stringEntries;
    std::array<std::unique_ptr<ConfigStructEntry>, kKeySlots> structEntries;
    std::array<ConfigFileSlot, kFileSlots> files;
};

// Validator of TARGET_CONFIG_EXECUTOR_TYPE: true for 0 and 1.
bool CheckExecutorType(int type);

// Test hook: drops the table so that the next configuration call starts the
// service afresh (search directories, computed defaults, unread files).
void ZokConfigResetForTest();

}  // namespace Zok
