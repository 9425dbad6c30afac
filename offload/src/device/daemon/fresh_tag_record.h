// The daemon's own record of the fresh tags it gave out: which application
// list entries stand for a fresh tag, so that they go with their executor,
// also when the daemon was killed at any point of their lives. One file per
// tag under "./zok_fresh_tags/" + user + "/", named by the tag and holding
// the application name; written before the tag's list entry, removed after it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Zok::Offload::Device::Api::V1 {

// Records tag of user as fresh, for appName, durably: false, logged, when
// the record could not be written (the tag must then not be registered).
bool RecordFreshTag(const std::string& user, int32_t tag, const std::string& appName);

// Forgets tag; its entry is gone.
void ForgetFreshTag(const std::string& user, int32_t tag);

// Removes the temporary files that writes of user's records left when the
// daemon was killed during them.
void RemoveLeftTempRecords(const std::string& user);

// The fresh tags of user on record, with their application names (empty
// when the record holds no legal name).
std::map<int32_t, std::string> FreshTags(const std::string& user);

}  // namespace Zok::Offload::Device::Api::V1
