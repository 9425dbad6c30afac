/*
 * Maps status codes to short meanings through a constant table sorted by code. Find
 * binary-searches the table with lower_bound and returns the matching entry or null. StatusMeaning
 * and IsKnownStatus both go through Find, so a code is described as unknown exactly when it is not
 * known. The search is correct only while the table stays in ascending order, because an entry out
 * of place can hide the codes around it from lower_bound.
 */
#include "zok_offload_status.h"

#include <algorithm>
#include <iterator>

namespace Zok::Offload {

namespace {

// meaning points to a string literal, so the pointer StatusMeaning returns stays valid for the
// whole run.
struct StatusEntry {
    ZokOffloadStatus code;
    const char* meaning;
};

// Sorted by code.
constexpr StatusEntry kStatusTable[] = {
    {ZOK_SUCCESS, "success"},
    {ZOK_ERROR_ALLOC, "allocating memory failed"},
    {ZOK_ERROR_MEMCPY, "a bounded copy failed"},
    {ZOK_ERROR_INVALID_ARGUMENT, "invalid argument"},
    {ZOK_ERROR_INVALID_OPERATION, "operation type not served"},
    {ZOK_ERROR_QUEUE_DEVICE_TYPE, "a work queue of a device type above 1"},
    {ZOK_ERROR_HEARTBEAT_ID_NOT_FOUND, "no heartbeat target with that id"},
    {ZOK_ERROR_LINK_READ, "a device-to-host bulk copy was refused by the link"},
    {ZOK_ERROR_LINK_WRITE, "a host-to-device bulk copy was refused by the link"},
    {ZOK_ERROR_CONFIG, "reading the configuration failed, or a certificate check period is out of range"},
    {ZOK_ERROR_APP_NAME, "illegal application name"},
    {ZOK_ERROR_DEVICE_TYPE, "invalid device type"},
    {ZOK_ERROR_DEVICE_ADD, "the host link refused to add the device"},
    {ZOK_ERROR_DEVICE_DEL, "the host link refused to remove the device"},
    {ZOK_ERROR_DEVICE_DESTROYED, "the device was already destroyed"},
    {ZOK_ERROR_DEVICE_NOT_FOUND, "device not found"},
    {ZOK_ERROR_DEVICE_ALREADY_INITED, "the device is already set up"},
    {ZOK_ERROR_DEVICE_IP, "not an IPv4 address"},
    {ZOK_ERROR_CTX_ALREADY_INITED, "the context is already initialised"},
    {ZOK_ERROR_CTX_NOT_INITED, "the context is not initialised"},
    {ZOK_ERROR_CTX_RELEASING, "the context is being released"},
    {ZOK_ERROR_IMAGE_NOT_IN_CTX, "the image is not held by the current context"},
    {ZOK_ERROR_JAR_REGISTERED, "a jar is already registered"},
    {ZOK_ERROR_LINK_SEND, "handing the operation message to the link failed"},
    {ZOK_ERROR_NO_CURRENT_CTX, "no current context"},
    {ZOK_ERROR_INVALID_CTX, "not a valid context handle"},
    {ZOK_ERROR_NO_WORK_QUEUE, "the stream's context has no work queue"},
    {ZOK_ERROR_DEPENDENT_OP_FAILED, "an earlier operation of the stream failed"},
    {ZOK_ERROR_STREAM_NOT_FOUND, "no stream with that key"},
    {ZOK_STREAM_OP_QUEUED, "the current operation is queued and not yet sent"},
    {ZOK_STREAM_OP_SENT, "the current operation is sent and not yet answered"},
    {ZOK_ERROR_INVALID_STREAM, "not a valid stream"},
    {ZOK_ERROR_STREAM_LIMIT, "the context already has 4096 streams"},
    {ZOK_ERROR_STREAM_SYNC_TIMEOUT, "a timed synchronisation ran out"},
    {ZOK_ERROR_IMAGE_INDEX, "image-information index 2 or more"},
    {ZOK_ERROR_IMAGE_NOT_LOADED, "the image is not loaded on the device yet"},
    {ZOK_ERROR_TARGET_LINK_INIT, "starting the target link failed"},
    {ZOK_ERROR_DEVICE_ALLOC, "Alloc failed (size below 1 or no memory)"},
    {ZOK_ERROR_DEVICE_FREE, "Free of an address that Alloc did not hand out"},
    {ZOK_ERROR_MEM_EXCHANGE, "MemExchange copy failed"},
    {ZOK_ERROR_DAEMON_CMD_RECV, "the executor's command receive from the daemon failed"},
    {ZOK_ERROR_LINK_VERSION, "link major versions differ"},
    {ZOK_ERROR_OFFLOAD_VERSION, "offload major versions differ"},
    {ZOK_ERROR_DEVICE_INIT, "initialising the link library or the IPC table failed at device start"},
    {ZOK_ERROR_APP_LIST_INIT, "initialising the application list failed"},
    {ZOK_ERROR_APP_INFO_READ, "reading the application's entry failed"},
    {ZOK_ERROR_DAEMON_RECV_BUFFER, "allocating the daemon's receive buffer failed"},
    {ZOK_ERROR_DAEMON_CHANNEL_INIT, "setting up the daemon's channel-0 resources failed"},
    {ZOK_ERROR_USER_NOT_CONFIGURED, "the requesting user is not the configured user"},
    {ZOK_ERROR_HANDOVER_SEND, "handing the connection to the executor failed"},
    {ZOK_ERROR_USER_COUNT, "not exactly one configured user"},
    {ZOK_ERROR_HANDOVER_COMMAND,
     "hand-over: no connection is recorded for the queue, or sending the command to the executor failed"},
    {ZOK_ERROR_HANDOVER_FD, "hand-over: sending the descriptor failed"},
    {ZOK_ERROR_HANDOVER_NOT_CONNECTED, "hand-over: the executor's IPC connection is not there yet"},
    {ZOK_ERROR_EXECUTOR_LIMIT, "the application has reached its executor limit"},
    {ZOK_ERROR_APP_WORK_DIR, "getting the application work directory failed"},
    {ZOK_ERROR_EXECUTOR_LIMIT_CONFIG, "the configured executor limit per application is out of range"},
    {ZOK_ERROR_CREATE_DIR, "creating a directory failed"},
    {ZOK_ERROR_QUEUE_SETUP, "setting up an executor queue failed"},
    {ZOK_ERROR_OP_RUN, "the operation is not implemented by its executor object, or its run failed"},
    {ZOK_ERROR_IMAGE_LOAD, "loading an image failed"},
    {ZOK_ERROR_FFI_PREPARE, "preparing the foreign-function call failed"},
    {ZOK_ERROR_FUNC_NOT_FOUND, "GetFunc: the image does not export the function"},
    {ZOK_ERROR_ANSWER_SEND, "handing the answer to the link failed"},
    {ZOK_ERROR_LINK_RECV, "receiving from the link failed"},
    {ZOK_ERROR_MSG_MANAGER, "the executor's message manager is not set up"},
    {ZOK_LOAD_IMAGE_SEND_C, "LoadImage: write the C image bytes to the address in the result, then repeat LoadImage"},
    {ZOK_LOAD_IMAGE_SEND_JAR, "LoadImage: write the jar bytes to the address in the result, then repeat LoadImage"},
    {ZOK_ERROR_IMAGE_RETRIES, "an image load was retried too often"},
    {ZOK_ERROR_TOO_MANY_INVALID_MSGS, "64 messages of invalid type within one receive pass of an executor thread"},
    {ZOK_ERROR_UNKNOWN_FUNC, "FuncRun of a function address that GetFunc did not return"},
    {ZOK_ERROR_APP_WORKING, "application-list check of an image update: the application is working"},
    {ZOK_ERROR_APP_NOT_FOUND, "application-list check: the application is not found"},
    {ZOK_ERROR_APP_UPDATE, "the application's files cannot be updated"},
    {ZOK_ERROR_LIBRARY_INIT, "starting the host runtime failed"},
    {ZOK_ERROR_LINK_INIT, "starting the host link or the failed-operation map failed"},
    {ZOK_ERROR_TARGET_LOST, "the peer is lost"},
    {ZOK_ERROR_CTX_STATE, "the context's initialisation or release failed"},
    {ZOK_ERROR_LINK_FAILED, "the link failed the request: its connection ended or broke, or the device refused it"},
};

const StatusEntry* Find(ZokOffloadStatus status)
{
    auto end = std::end(kStatusTable);
    // lower_bound stops at the first entry whose code is not below status. For 1009, which lies
    // between 1008 and 1010, it stops at the 1010 entry, so the equality test below fails.
    auto it = std::lower_bound(std::begin(kStatusTable), end, status,
                               [](const StatusEntry& entry, ZokOffloadStatus code) { return entry.code < code; });
    // Testing it != end first keeps the dereference inside the table when status is above the
    // largest code, such as 70000.
    return (it != end && it->code == status) ? it : nullptr;
}

}  // namespace

const char* StatusMeaning(ZokOffloadStatus status)
{
    const StatusEntry* entry = Find(status);
    // Never returns null: an absent code gets the fixed text "unknown status".
    return entry != nullptr ? entry->meaning : "unknown status";
}

bool IsKnownStatus(ZokOffloadStatus status)
{
    // True only for codes that have an entry, which is what the status test pins against its list.
    return Find(status) != nullptr;
}

}  // namespace Zok::Offload
