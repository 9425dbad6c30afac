// The one status set of the offload protocol: host runtime, protocol core,
// device engine, daemon and Java binding all return these. 0 is success; an
// answer carries the status in 16 bits, so every code stays below 65536.
// Plain C so the public C API can return it.
#ifndef ZOK_OFFLOAD_STATUS_H
#define ZOK_OFFLOAD_STATUS_H

#include <stdint.h>

typedef int32_t ZokOffloadStatus;

enum ZokOffloadStatusCode {
    ZOK_SUCCESS = 0,
    ZOK_ERROR_ALLOC = 1001,
    ZOK_ERROR_MEMCPY = 1002,
    ZOK_ERROR_INVALID_ARGUMENT = 1003,
    ZOK_ERROR_INVALID_OPERATION = 1004,
    ZOK_ERROR_QUEUE_DEVICE_TYPE = 1005,
    ZOK_ERROR_HEARTBEAT_ID_NOT_FOUND = 1006,
    ZOK_ERROR_LINK_READ = 1007,
    ZOK_ERROR_LINK_WRITE = 1008,
    ZOK_ERROR_CONFIG = 1010,
    ZOK_ERROR_APP_NAME = 1011,
    ZOK_ERROR_DEVICE_TYPE = 1201,
    ZOK_ERROR_DEVICE_ADD = 1202,
    ZOK_ERROR_DEVICE_DEL = 1203,
    ZOK_ERROR_DEVICE_DESTROYED = 1204,
    ZOK_ERROR_DEVICE_NOT_FOUND = 1206,
    ZOK_ERROR_DEVICE_ALREADY_INITED = 1207,
    ZOK_ERROR_DEVICE_IP = 1208,
    ZOK_ERROR_CTX_ALREADY_INITED = 1209,
    ZOK_ERROR_CTX_NOT_INITED = 1210,
    ZOK_ERROR_CTX_RELEASING = 1211,
    ZOK_ERROR_IMAGE_NOT_IN_CTX = 1212,
    ZOK_ERROR_JAR_REGISTERED = 1213,
    ZOK_ERROR_LINK_SEND = 1401,
    ZOK_ERROR_NO_CURRENT_CTX = 1602,
    ZOK_ERROR_INVALID_CTX = 1603,
    ZOK_ERROR_NO_WORK_QUEUE = 1801,
    ZOK_ERROR_DEPENDENT_OP_FAILED = 1802,
    ZOK_ERROR_STREAM_NOT_FOUND = 1803,
    ZOK_STREAM_OP_QUEUED = 1804,
    ZOK_STREAM_OP_SENT = 1805,
    ZOK_ERROR_INVALID_STREAM = 1806,
    ZOK_ERROR_STREAM_LIMIT = 1807,
    ZOK_ERROR_STREAM_SYNC_TIMEOUT = 1808,
    ZOK_ERROR_IMAGE_INDEX = 1809,
    ZOK_ERROR_IMAGE_NOT_LOADED = 1810,
    ZOK_ERROR_TARGET_LINK_INIT = 2003,
    ZOK_ERROR_DEVICE_ALLOC = 2004,
    ZOK_ERROR_DEVICE_FREE = 2005,
    ZOK_ERROR_MEM_EXCHANGE = 2006,
    ZOK_ERROR_DAEMON_CMD_RECV = 2009,
    ZOK_ERROR_LINK_VERSION = 2010,
    ZOK_ERROR_OFFLOAD_VERSION = 2011,
    ZOK_ERROR_DEVICE_INIT = 2013,
    ZOK_ERROR_APP_LIST_INIT = 2014,
    ZOK_ERROR_APP_INFO_READ = 2015,
    ZOK_ERROR_DAEMON_RECV_BUFFER = 2201,
    ZOK_ERROR_DAEMON_CHANNEL_INIT = 2202,
    ZOK_ERROR_USER_NOT_CONFIGURED = 2204,
    ZOK_ERROR_HANDOVER_SEND = 2205,
    ZOK_ERROR_USER_COUNT = 2207,
    ZOK_ERROR_HANDOVER_COMMAND = 2208,
    ZOK_ERROR_HANDOVER_FD = 2209,
    ZOK_ERROR_HANDOVER_NOT_CONNECTED = 2210,
    ZOK_ERROR_EXECUTOR_LIMIT = 2211,
    ZOK_ERROR_APP_WORK_DIR = 2212,
    ZOK_ERROR_EXECUTOR_LIMIT_CONFIG = 2213,
    ZOK_ERROR_CREATE_DIR = 2214,
    ZOK_ERROR_QUEUE_SETUP = 2401,
    ZOK_ERROR_OP_RUN = 2403,
    ZOK_ERROR_IMAGE_LOAD = 2405,
    ZOK_ERROR_FFI_PREPARE = 2406,
    ZOK_ERROR_FUNC_NOT_FOUND = 2407,
    ZOK_ERROR_ANSWER_SEND = 2408,
    ZOK_ERROR_LINK_RECV = 2409,
    ZOK_ERROR_MSG_MANAGER = 2410,
    ZOK_LOAD_IMAGE_SEND_C = 2411,
    ZOK_LOAD_IMAGE_SEND_JAR = 2412,
    ZOK_ERROR_IMAGE_RETRIES = 2413,
    ZOK_ERROR_TOO_MANY_INVALID_MSGS = 2414,
    ZOK_ERROR_UNKNOWN_FUNC = 2415,
    ZOK_ERROR_APP_WORKING = 2416,
    ZOK_ERROR_APP_NOT_FOUND = 2417,
    ZOK_ERROR_APP_UPDATE = 2418,
    ZOK_ERROR_LIBRARY_INIT = 6001,
    ZOK_ERROR_LINK_INIT = 6002,
    ZOK_ERROR_TARGET_LOST = 6003,
    ZOK_ERROR_CTX_STATE = 6201,
    /* The link failed the request itself: the connection that carried it
     * closed or broke before the answer (the device dropped the work queue,
     * for instance because its executor ended), a request to the daemon got
     * no answer in time, or the device refused a copy to or from its memory. */
    ZOK_ERROR_LINK_FAILED = 65535,
};

#ifdef __cplusplus
namespace Zok::Offload {

// What a status means, as one line of text; "unknown status" for a value
// outside the set.
const char* StatusMeaning(ZokOffloadStatus status);

// True for the values of the set above.
bool IsKnownStatus(ZokOffloadStatus status);

}  // namespace Zok::Offload
#endif

#endif  // ZOK_OFFLOAD_STATUS_H
