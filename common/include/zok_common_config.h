// The configuration service: numbered keys read from the process's JSON
// configuration files, with a default for every key.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace Zok {

// Valid numbers 1 to 35; 11 has no entry. Comments: member, type, file, default.
enum ZokConfigKey : int32_t {
    HOST_CONFIG_OFFLOAD_IPLIST = 1,              // "offload_iplist", string, zok_user.conf, ""
    HOST_CONFIG_CERT_WARNING_TIME = 2,           // "cert_warning_time", num, zok_user.conf, 30
    HOST_CONFIG_CERT_CHECK_PERIOD_TIME = 3,      // "cert_check_period_time", num, zok_user.conf, 7
    HOST_CONFIG_CRL_WARNING_TIME = 4,            // "crl_warning_time", num, zok_user.conf, 30
    HOST_CONFIG_CRL_CHECK_PERIOD_TIME = 5,       // "crl_check_period_time", num, zok_user.conf, 3
    HOST_CONFIG_CHANNEL_TIME_OUT = 6,            // "channel_timeout", num, zok_user.conf, 120
    HOST_CONFIG_CERT_PATH = 7,                   // "cert_path", string, zok_user.conf, "./"
    HOST_CONFIG_CERT_BAK_PATH = 8,               // "cert_bak_path", string, zok_user.conf, "./cert-bak"
    HOST_CONFIG_TLS_SWITCH = 9,                  // "host_tls_switch", num, zok_user.conf, 1
    HOST_CONFIG_COMMUNICATION_PORT = 10,         // "communication_port", num, zok_user.conf, 17531
    TARGET_CONFIG_EXECUTOR_TYPE = 12,            // "executor_type", num, executor.conf, 0 (0 or 1)
    TARGET_CONFIG_EXECUTOR_TAG = 13,             // "executor_tag", num, executor.conf, 0
    TARGET_CONFIG_KEEPALIVE = 14,                // "keepalive", num, executor.conf, 0
    TARGET_CONFIG_LISTEN_IP = 15,                // "listen_ip", string, zok_offload.conf, "127.0.0.1"
    TARGET_CONFIG_CHANNEL_TIME_OUT = 16,         // "channel_timeout", num, executor.conf, 120
    TARGET_CONFIG_CERT_PATH = 17,                // "cert_path", string, zok_offload.conf, "./"
    TARGET_CONFIG_CERT_BAK_PATH = 18,            // "cert_bak_path", string, zok_offload.conf, "./cert-bak"
    TARGET_CONFIG_THREAD_POOL_NUMS = 19,         // "thread_pool_nums", num, zok_offload.conf, 0
    TARGET_CONFIG_MAIN_FUNC = 20,                // "main_func", string, executor.conf, ""
    TARGET_CONFIG_JVM_CONFIG = 21,               // "jvm_config", string, executor.conf, ""
    TARGET_CONFIG_JVM_CLASSPATH = 22,            // "jvm_classpath", string, executor.conf, ""
    TARGET_CONFIG_BINARY_PATH = 23,              // "binary_path", string, never read, computed
    TARGET_CONFIG_C_IMAGE_INFO = 24,             // "c_image_info", struct, executor.conf, image info
    TARGET_CONFIG_JAVA_IMAGE_INFO = 25,          // "java_image_info", struct, executor.conf, image info
    TARGET_CONFIG_USER_LIST = 26,                // "user_list", struct, zok_offload.conf, this user
    TARGET_CONFIG_TLS_SWITCH = 27,               // "target_tls_switch", num, zok_offload.conf, 1
    TARGET_CONFIG_IP_WHITE_LIST_SWITCH = 28,     // "ip_white_list_switch", num, zok_offload.conf, 1
    TARGET_CONFIG_CERT_WARNING_TIME = 29,        // "cert_warning_time", num, zok_offload.conf, 30
    TARGET_CONFIG_CERT_CHECK_PERIOD_TIME = 30,   // "cert_check_period_time", num, zok_offload.conf, 7
    TARGET_CONFIG_COMMUNICATION_PORT = 31,       // "communication_port", num, zok_offload.conf, 17531
    TARGET_CONFIG_APP_EXECUTOR_NUM = 32,         // "app_executor_num", num, zok_offload.conf, 5
    TARGET_CONFIG_CGROUP_DIR = 33,               // "cgroup_dir", string, zok_offload.conf, "zok"
    TARGET_CONFIG_CRL_WARNING_TIME = 34,         // "crl_warning_time", num, zok_offload.conf, 30
    TARGET_CONFIG_CRL_CHECK_PERIOD_TIME = 35,    // "crl_check_period_time", num, zok_offload.conf, 7
};

// The configuration files; valid numbers 0 to 6.
enum ZokConfigFileKey : uint32_t {
    CONFIG_FILE_COMPUTED = 0,          // no file: values computed at start
    CONFIG_FILE_HOST_RESERVED = 1,     // no file
    CONFIG_FILE_HOST = 2,              // "zok_user.conf", searched
    CONFIG_FILE_TARGET_RESERVED = 3,   // no file
    CONFIG_FILE_TARGET = 4,            // "zok_offload.conf", searched
    CONFIG_FILE_EXECUTOR = 5,          // "executor.conf", current directory only
    CONFIG_FILE_USER_INFO = 6,         // "zok_userinfo", a directory read on demand
};

// Who reads a file at start; the same 32-bit mask carries two flags.
enum ZokConfigReadMode : uint32_t {
    CONFIG_READ_HOST = 1,
    CONFIG_READ_DAEMON = 2,
    CONFIG_READ_EXECUTOR = 4,
    // ZokCommonReloadFile may mark the file for a fresh read.
    CONFIG_READ_RELOADABLE = 8,
    // Parsed on each ZokCommonGetFile call, never at start.
    CONFIG_READ_ON_DEMAND = 16,
};

// Type of a key's value.
enum ConfigValueType : uint32_t {
    CONFIG_VALUE_NUM = 0,     // 32-bit signed integer
    CONFIG_VALUE_STRING = 1,  // std::string
    CONFIG_VALUE_STRUCT = 2,  // JSON object or array
};

// Reads every file whose read mask shares a bit with mode and that is not
// read yet. False when a present file is not valid JSON or holds a member of
// the wrong JSON type.
bool ZokCommonConfigInit(ZokConfigReadMode mode);

// The key's current value; INT_MIN when the key is invalid or not a number key.
int ZokCommonGetNumValue(ZokConfigKey key);

// A copy of the key's current value; "" when invalid or not a string key.
std::string ZokCommonGetStringValue(ZokConfigKey key);

// A copy of the key's current value; null when invalid or not a struct key.
nlohmann::json ZokCommonGetStructValue(ZokConfigKey key);

// Parses the on-demand file "<file name>/<name>" (for CONFIG_FILE_USER_INFO:
// "zok_userinfo/<user>"), read afresh on every call; null on any failure.
nlohmann::json ZokCommonGetFile(ZokConfigFileKey fileKey, std::string name);

// Marks a reloadable file unread so that the next getter reads it again.
bool ZokCommonReloadFile(ZokConfigFileKey fileKey);

}  // namespace Zok
