// Functions the host link offers the host offload runtime: start the link,
// list, add and remove devices, and send messages, reads and writes whose
// answers come back through completion callbacks.
#pragma once

#include <cstdint>
#include <string>

#include "host_msg_ctx.h"
// ZokLinkGetVersion, the link version record.
#include "link_comm_version.h"

// One request as the caller describes it; the link never changes it.
struct ZokLinkDataCtx {
    // Send: the message bytes. Read: where the bytes go. Write: where they come from.
    uint64_t hostVAddr = 0;
    // Read and write: the device address; unused by send.
    uint64_t deviceVAddr = 0;
    // Send: 1..256. Read and write: 1..524288.
    int32_t len = 0;
    // Required on channel 0; may be null on a data channel.
    ZokLinkCallBack callback = nullptr;
    // Handed back to the callback.
    void* ctx = nullptr;
};

// One device as ZokLinkGetDeviceInfo reports it.
struct ZokDeviceInfoTy {
    // Not filled by the link; keeps what the caller put there.
    std::string name;
    // 1: an IPv4 socket device.
    uint32_t type = 0;
    uint32_t attr = 0;
    // The device's dotted IPv4 address text as it was added.
    std::string ip;
};

// These start the link once per process first and return -1 when it failed.
int ZokLinkHostInit();
int ZokLinkGetDeviceNum();
int ZokLinkGetDeviceInfo(int deviceId, ZokDeviceInfoTy& info);
int ZokLinkAddDevice(const std::string& ip);
int ZokLinkDelDevice(int deviceId);

// These only use the device table: before the link is started they find no
// device and return -3. On channel 0 the callback runs on the caller's thread
// before the function returns; on a data channel on a thread of the link.
// A new work queue of the device (GetQueue): its channel id 1..400, or -1, -3, -5.
int ZokLinkChannelCreate(int deviceId);
// Closes a work queue and gives it back (PutQueue): 0, -1, -3 or the exchange's code.
int ZokLinkChannelDestroy(int deviceId, int channelId);
int ZokLinkSend(int deviceId, int channelId, ZokLinkDataCtx& ctx);
int ZokLinkRead(int deviceId, int channelId, ZokLinkDataCtx& ctx);
int ZokLinkWrite(int deviceId, int channelId, ZokLinkDataCtx& ctx);
int ZokLinkRegisterCallBack(int deviceId, int channelId, ZokLinkCallBack callback, void* ctx);
