// The device end of the link as the daemon and the executors use it.
//
// Order of use: ZokLinkInit, ZokLinkTargetInit with the role, then per
// channel ZokLinkResInit, ZokLinkRecv / ZokLinkFillCompletion, ZokLinkResUninit,
// and ZokLinkDel at the end. Channel 0 is the daemon's control channel.
#pragma once

#include <cstdint>
#include <string>

// ZokLinkGetVersion, the link version record both ends report.
#include "link_comm_version.h"

// A buffer record: for ZokLinkRecv the caller's receive buffer and its
// capacity (at least 256 bytes); inside the link an answer frame and its size.
struct ZokLinkData {
    void* data = nullptr;
    uint32_t length = 0;
};

// First argument of ZokLinkPropertySet.
enum ZokPropertyType : int {
    // Register a memory region that bulk requests may touch.
    ZOK_PROPERTY_ADD_REGION = 0,
    // Remove it again: every later access there is refused.
    ZOK_PROPERTY_DEL_REGION = 1,
};

// Role argument of ZokLinkTargetInit: 0 the daemon, any positive value an executor.
constexpr int ZOK_LINK_ROLE_DAEMON = 0;
constexpr int ZOK_LINK_ROLE_EXECUTOR = 1;

// ZokLinkFillCompletion on channel 0: the answer is not for the oldest waiting
// message, or none waits. The caller may answer the oldest one first.
constexpr int ZOK_LINK_ANSWER_OUT_OF_ORDER = 3;

// Creates the process's device target: 0, or -1 when it cannot be created.
int ZokLinkInit();
// Destroys the device target with its channels and threads.
void ZokLinkDel();
// Starts the role once per process from the configuration: 0 or -1. A failed
// start is not retried; every later call reports it again.
int ZokLinkTargetInit(int role);
// Non-blocking receive of the oldest message of a channel into data: 256 when
// a message was copied (ctx then holds its context), 0 when none waits,
// negative on failure.
int ZokLinkRecv(int channelId, ZokLinkData& data, void*& ctx);
// Blocks the caller until a message waits on channelId (1), the channel is no
// longer active (1: the next ZokLinkRecv reports it), or timeoutMs passes (0);
// -1 for an id with no channel (channel 0 needs the daemon role). Takes no
// message, so a thread can sleep while idle and still wake at once for a
// message.
int ZokLinkRecvWait(int channelId, uint32_t timeoutMs);
// Ends the channel's current ZokLinkRecvWait, or its next one, at once with 1:
// for a thread of the channel's owner that has news for the waiting thread
// (a call finished, a stop). 0, or -1 for an id with no channel.
int ZokLinkRecvWake(int channelId);
// Answers the message of context ctx: 0 queued; on channel 0, 3 when it is not
// the oldest waiting message; -2 when too many answers wait; -1 on failure.
int ZokLinkFillCompletion(int channelId, void* ctx, uint64_t result, uint16_t status);
// Executor: starts data channel channelId (1..400) on the connection handed
// over for it, waiting up to ten seconds for the descriptor; 0 or negative.
// Channel 0 only runs the daemon's start-up check.
int ZokLinkResInit(int channelId);
// Ends a channel: 0 destroys the daemon channel; a data channel is closed
// and, when it came through a hand-over, reported closed to the daemon.
void ZokLinkResUninit(int channelId);
// Nothing to do before a receive; returns 0.
int ZokLinkDeal(int channelId);
// Daemon: hands the granted connection of channelId, with the host's
// address, to the executor behind IPC channel ipcId. 0 handed over (the
// daemon's copy closed); -4 no connection waits under the id; -6 the IPC
// socket stays full and nothing was sent (try again); -1 the send failed.
int ZokLinkSendHandle(int ipcId, int channelId);
// Daemon: a work queue goes only to the host it was granted to. ctx is the
// context ZokLinkRecv gave out with a channel-0 message that still waits for
// its answer; the granted connection of channelId must come from the same
// peer address and, with TLS, bear the same certificate as that message's.
// ZokLinkQueueOwnerCheck: 0 when it does, -4 otherwise (also when no
// connection waits under the id). ZokLinkSendHandleFor: ZokLinkSendHandle
// for that message only, -4 when the check fails.
int ZokLinkQueueOwnerCheck(int channelId, void* ctx);
int ZokLinkSendHandleFor(int ipcId, int channelId, void* ctx);
// Daemon: an executor reported channelId closed; the id is free again once
// no executor the daemon knows still serves it. A report of an id not handed
// to that executor is ignored.
void ZokLinkRecvClose(int ipcId, int channelId);
// Daemon: the executor behind ipcId ended; every id handed to it is free
// again, but for those another executor still serves.
void ZokCleanExecutorChannel(int ipcId);
// Daemon: how many ids handed to the executor behind ipcId it has not yet
// reported closed.
int ZokLinkExecutorChannelCount(int ipcId);
// Daemon: of those, how many their hosts have not given back (PutQueue).
int ZokLinkExecutorQueuesInUse(int ipcId);
// Daemon: the executor behind ipcId, started by an earlier daemon run,
// reported that it still serves channelId: the id is granted to no host until
// it is reported closed or the executor ends. May be called before the daemon
// role starts, so that no host is granted the id at all.
void ZokLinkAdoptChannel(int ipcId, int channelId);
// Executor: sends the daemon behind ipcId the channels that came over it and
// still run (ExecutorChannelMsg, the list ended by id 0). A channel that ends
// meanwhile is reported closed after the list.
void ZokLinkReportChannels(int ipcId);
// ZokLinkRecvHandle: the executor still serves the id, the connection sent
// for it was closed and nothing was taken over.
constexpr int ZOK_LINK_CHANNEL_IN_USE = -7;
// Executor: takes over the connection of channelId sent over IPC channel
// ipcId (retrying briefly): 0; -1 when nothing arrived; ZOK_LINK_CHANNEL_IN_USE
// when the id's channel still runs here, which the hand-over never ends.
int ZokLinkRecvHandle(int ipcId, int channelId);
// Executor: frees channelId in the executor's table; no descriptor is closed.
void ZokLinkExecutorDelHandle(int channelId);
// The login name of the user running the process; the same for every channel.
std::string ZokLinkGetUserName(int channelId);
// Reads, decrypts and applies the IP white-list file again: 0 or negative. A
// file that cannot be used leaves the list in force.
int ZokUpdateAddIpList();
// Registers (ZOK_PROPERTY_ADD_REGION) or removes a 16-byte region record: in
// an executor, memory handed out to the host that bulk transfers on its data
// channels may touch; in a daemon, a region for bulk requests on channel 0.
// 0, -1 (neither role) or -3 (bad arguments or record). A removal returns
// once the bulk copies already under way in the region have ended.
int ZokLinkPropertySet(ZokPropertyType type, void* data, int size);

// Owners of an executor's region besides a data channel id 1..400.
// Every data channel's bulk transfers may touch the region.
constexpr int ZOK_LINK_ANY_CHANNEL = 0;
// No bulk transfer touches it: memory of the executor itself, recorded so
// that ZokLinkRegionBytes knows its bounds.
constexpr int ZOK_LINK_NO_CHANNEL = -1;

// ZokLinkPropertySet for memory of one owner: a data channel id (bulk
// transfers of other channels are refused there), ZOK_LINK_ANY_CHANNEL or
// ZOK_LINK_NO_CHANNEL; another owner gives -3. The daemon role ignores it.
int ZokLinkChannelPropertySet(int channelId, ZokPropertyType type, void* data, int size);
// Bytes from addr to the end of the executor's region that holds it,
// whatever its owner and access: 0 when none does or in no executor.
uint64_t ZokLinkRegionBytes(const void* addr);
