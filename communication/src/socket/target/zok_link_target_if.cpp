/*
 * Exposes the device end of the link as free functions over the process-wide DeviceTarget. Each
 * call fetches the target through GetDeviceTargetPtr, checks it and the channel id, and forwards
 * to one of its methods; a missing target becomes -1, 0 or -4 depending on the call. Start-up for
 * each role (daemon or executor) goes through its own pthread_once guard, but both routines write
 * one shared atomic flag that every later start-up call reads. A received message comes with an
 * opaque context pointer. Answers are LinkRespHead frames built from that context and pushed onto
 * the channel's finish queue, and the same pointer serves as the owner token in queue hand-over
 * checks.
 */
#include "zok_link_target_if.h"

#include <pthread.h>

#include <atomic>
#include <chrono>

#include "device_target.h"
#include "qel_thread_manager.h"
#include "zok_common_interface.h"
#include "zok_common_user_manager.h"

using Zok::Offload::Socket::LinkRespHead;
using Zok::Offload::Socket::Device::Api::V1::AddrProperty;
using Zok::Offload::Socket::Device::Api::V1::DeviceTarget;
using Zok::Offload::Socket::Device::Api::V1::ExecutorRegionList;
using Zok::Offload::Socket::Device::Api::V1::ExecutorTarget;

namespace {

// True when the start-up routine that ran last succeeded.
std::atomic<bool> g_targetInitFlag{false};
// The daemon role's start-up runs once per process, whatever happens later.
pthread_once_t g_daemonInitOnce = PTHREAD_ONCE_INIT;

// Daemon start-up, run only through pthread_once: sets up process logging, creates the thread
// manager, then records in the shared flag whether the target exists and its daemon init returned
// 0.
void InitDeviceDriver()
{
    Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_PROCESS);
    // Created before the device target, so it is destroyed after it.
    Zok::QelThreadManager::GetDeviceManager();
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    // A null target counts as failure without any call into it. The flag is the only record of the
    // outcome, because pthread_once does not return the routine's result.
    g_targetInitFlag.store(target != nullptr && target->InitDeviceTarger() == 0);
    ZOK_LOG_INFO << "[LINK]Target Daemon Init Driver Once.";
}

// Runs a role's start-up through its once-guard: 0, or -1 when it failed
// (now or in an earlier call).
int InitDriverOnce(pthread_once_t& once, void (*routine)())
{
    // pthread_once runs the routine at most once per guard, so later callers only read the flag
    // and a failed start keeps returning -1. Both guards share g_targetInitFlag, so a later
    // start-up of the other role can change what this role's call reports.
    int ret = pthread_once(&once, routine);
    if (ret != 0 || !g_targetInitFlag.load()) {
        ZOK_LOG_ERROR << "[LINK]Target Init failed. ret=" << ret << " g_targetInitFlag=" << g_targetInitFlag.load();
        return -1;
    }
    return 0;
}

// The context ZokLinkRecv gave out with a channel-0 message is its token.
uint64_t ToToken(void* ctx)
{
    // Goes through uintptr_t, so one ctx always gives the same token and the target compares
    // contexts by address only.
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ctx));
}

int InitDeviceDriverOnce()
{
    return InitDriverOnce(g_daemonInitOnce, InitDeviceDriver);
}

// The executor role's start-up runs once per process as well.
pthread_once_t g_executorInitOnce = PTHREAD_ONCE_INIT;

// Executor start-up; it differs from the daemon's only in calling InitExecutorTarger, and it
// writes the same shared flag.
void InitExecutorDriver()
{
    Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_PROCESS);
    Zok::QelThreadManager::GetDeviceManager();
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    g_targetInitFlag.store(target != nullptr && target->InitExecutorTarger() == 0);
    ZOK_LOG_INFO << "[LINK]Target Executor Init Driver Once.";
}

int InitExecutorDriverOnce()
{
    return InitDriverOnce(g_executorInitOnce, InitExecutorDriver);
}

}  // namespace

// Only checks that GetDeviceTargetPtr yields a target (0) or null (-1); no role start-up happens
// here.
int ZokLinkInit()
{
    if (DeviceTarget::GetDeviceTargetPtr() == nullptr) {
        ZOK_LOG_ERROR << "ZokLinkInit failed";
        return -1;
    }
    return 0;
}

void ZokLinkDel()
{
    DeviceTarget::DelDeviceTargetPtr();
}

int ZokLinkTargetInit(int role)
{
    // Only 0 selects the daemon. Every other non-negative value, not just ZOK_LINK_ROLE_EXECUTOR,
    // starts the executor, and a negative value is refused before any start-up.
    if (role == ZOK_LINK_ROLE_DAEMON) {
        return InitDeviceDriverOnce();
    }
    if (role < 0) {
        ZOK_LOG_ERROR << "[LINK]Param error, res init failed. channelId=" << role << " ";
        return -1;
    }
    return InitExecutorDriverOnce();
}

int ZokLinkRecv(int channelId, ZokLinkData& data, void*& ctx)
{
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    // The id is checked for sign only; range checks are left to the target. Negative ids and a
    // null target both give -1.
    if (target == nullptr || channelId < 0) {
        ZOK_LOG_ERROR << "[LINK]Recv data param err. channelId=" << channelId << " ctx=" << ctx;
        return -1;
    }
    uint32_t length = 0;
    int ret = target->RecvData(static_cast<uint32_t>(channelId), data, length, ctx);
    if (ret != 0) {
        ZOK_LOG_ERROR << "[LINK]Offload link recv failed. channelId=" << channelId << " buffer=" << data.data
                      << " len=" << data.length << " pCtx=" << static_cast<void*>(&ctx) << " ret=" << ret;
        return ret;
    }
    // On success the length RecvData reported is returned, so 0 means nothing was copied. Any
    // non-zero ret from RecvData is passed through unchanged.
    return static_cast<int>(length);
}

int ZokLinkRecvWait(int channelId, uint32_t timeoutMs)
{
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    if (target == nullptr || channelId < 0) {
        ZOK_LOG_ERROR << "[LINK]Recv wait param err. channelId=" << channelId;
        return -1;
    }
    // timeoutMs becomes std::chrono::milliseconds, and RecvWait's result is returned as is.
    return target->RecvWait(static_cast<uint32_t>(channelId), std::chrono::milliseconds(timeoutMs));
}

int ZokLinkRecvWake(int channelId)
{
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    if (target == nullptr || channelId < 0) {
        ZOK_LOG_ERROR << "[LINK]Recv wake param err. channelId=" << channelId;
        return -1;
    }
    return target->RecvWake(static_cast<uint32_t>(channelId));
}

int ZokLinkFillCompletion(int channelId, void* ctx, uint64_t result, uint16_t status)
{
    // The frame is built before the target and id are checked, so every path that does not queue
    // it reaches DestroySocketResp below.
    LinkRespHead* resp = LinkRespHead::CreateSocketResp(result, status, ctx);
    if (resp == nullptr) {
        ZOK_LOG_ERROR << "[LINK]create socket resp is nullptr. channelId=" << channelId << " ctx=" << ctx
                      << " result=" << result << " status=" << status;
        return -1;
    }
    // The frame's own size is the record length. Once PushFinishQue returns 0, this function no
    // longer frees the frame.
    ZokLinkData answer{resp, static_cast<uint32_t>(resp->GetSize())};
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    // Starts at -1, so a missing target or a negative id takes the same cleanup branch as a failed
    // push.
    int ret = -1;
    if (target == nullptr || channelId < 0) {
        ZOK_LOG_ERROR << "[LINK]Push finishQ param err. channelId=" << channelId;
    } else {
        ret = target->PushFinishQue(static_cast<uint32_t>(channelId), answer);
    }
    if (ret != 0) {
        // Not queued: the frame is still ours.
        ZOK_LOG_ERROR << "[LINK]Push to finish queue failed. channelId=" << channelId
                      << " resp=" << static_cast<void*>(resp) << " ret=" << ret;
        LinkRespHead::DestroySocketResp(resp);
    }
    return ret;
}

int ZokUpdateAddIpList()
{
    ZOK_LOG_INFO << "[LINK]Offload update ip list.";
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    // Without a target this returns -1 and nothing is read.
    return target != nullptr ? target->UpdateAddIpList() : -1;
}

int ZokLinkPropertySet(ZokPropertyType type, void* data, int size)
{
    // The per-channel form with ZOK_LINK_ANY_CHANNEL as owner, so the same checks and codes apply.
    return ZokLinkChannelPropertySet(ZOK_LINK_ANY_CHANNEL, type, data, size);
}

int ZokLinkChannelPropertySet(int channelId, ZokPropertyType type, void* data, int size)
{
    ZOK_LOG_DEBUG << "[LINK]Offload property set. type=" << type << " data=" << data << " size=" << size
                  << " channelId=" << channelId;
    // The range runs from ZOK_LINK_NO_CHANNEL (-1) to ExecutorTarget::maxChannelId. For example,
    // -2 or maxChannelId+1 returns -3 before data is looked at.
    if (channelId < ZOK_LINK_NO_CHANNEL || channelId > static_cast<int>(ExecutorTarget::maxChannelId)) {
        ZOK_LOG_ERROR << "[LINK]Property set channel error. channelId=" << channelId;
        return -3;
    }
    if (data == nullptr || size <= 0) {
        ZOK_LOG_ERROR << "[LINK]Property set param error. data=" << data << " size=" << size;
        return -3;
    }
    if (type != ZOK_PROPERTY_ADD_REGION && type != ZOK_PROPERTY_DEL_REGION) {
        ZOK_LOG_ERROR << "[LINK]Property set type is error. type=" << type;
        return -3;
    }
    // The buffer must be exactly one AddrProperty: a larger size is refused as well as a smaller
    // one.
    if (size != static_cast<int>(sizeof(AddrProperty))) {
        ZOK_LOG_ERROR << "[LINK]Property set size error. size=" << size << " needSize=" << sizeof(AddrProperty);
        return -3;
    }
    // Every argument error gives -3 before this point; only a missing target gives -1.
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    if (target == nullptr) {
        return -1;
    }
    // ZOK_LINK_NO_CHANNEL maps to the region list's noChannel owner, while 0 (any channel) and
    // data ids pass through as their own value.
    uint32_t owner = channelId == ZOK_LINK_NO_CHANNEL ? ExecutorRegionList::noChannel : static_cast<uint32_t>(channelId);
    // The property type becomes a bool: true adds the region, false removes it.
    return target->SetAddrProperty(static_cast<const AddrProperty*>(data), type == ZOK_PROPERTY_ADD_REGION, owner);
}

uint64_t ZokLinkRegionBytes(const void* addr)
{
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    // The address is passed as an integer. A missing target also gives 0, the same as an address
    // in no region.
    return target != nullptr ? target->RegionBytesFrom(reinterpret_cast<uint64_t>(addr)) : 0;
}

int ZokLinkResInit(int channelId)
{
    ZOK_LOG_INFO << "[LINK]Offload res init. channelId=" << channelId;
    // Channel 0 only runs the daemon start-up and returns its result; no channel is started.
    if (channelId == 0) {
        return InitDeviceDriverOnce();
    }
    if (channelId < 0) {
        ZOK_LOG_ERROR << "[LINK]Param error, res init failed. channelId=" << channelId;
        return -1;
    }
    // A failed start-up is logged there; the channel start reports its own result.
    InitExecutorDriverOnce();
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    return target != nullptr ? target->StartCh(static_cast<uint32_t>(channelId)) : -1;
}

void ZokLinkResUninit(int channelId)
{
    ZOK_LOG_INFO << "[LINK]Offload res uninit. channelId=" << channelId;
    if (channelId < 0) {
        ZOK_LOG_ERROR << "[LINK]Param error, res uninit failed. channelId=" << channelId;
        return;
    }
    // Uninit also runs the matching role start-up through its guard first, and ignores the result.
    // The channel is then ended whenever a target exists.
    if (channelId == 0) {
        InitDeviceDriverOnce();
    } else {
        InitExecutorDriverOnce();
    }
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    if (target != nullptr) {
        target->EndCh(static_cast<uint32_t>(channelId));
    }
}

// Has nothing to do and returns 0 for any channel.
int ZokLinkDeal(int)
{
    return 0;
}

int ZokLinkSendHandle(int ipcId, int channelId)
{
    ZOK_LOG_INFO << "[LINK]Offload send fd. ipcId=" << ipcId << " channelId=" << channelId;
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    return target != nullptr ? target->DriveSendHandle(ipcId, static_cast<uint32_t>(channelId)) : -1;
}

int ZokLinkQueueOwnerCheck(int channelId, void* ctx)
{
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    // A missing target gives -4, the same code as a failed owner check.
    return target != nullptr ? target->CheckQueueOwner(static_cast<uint32_t>(channelId), ToToken(ctx)) : -4;
}

int ZokLinkSendHandleFor(int ipcId, int channelId, void* ctx)
{
    ZOK_LOG_INFO << "[LINK]Offload send fd. ipcId=" << ipcId << " channelId=" << channelId;
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    // The token form of DriveSendHandle. Unlike the check above, a missing target gives -1 here.
    return target != nullptr ? target->DriveSendHandle(ipcId, static_cast<uint32_t>(channelId), ToToken(ctx)) : -1;
}

void ZokLinkRecvClose(int ipcId, int channelId)
{
    ZOK_LOG_INFO << "[LINK]Offload close channel. channelId=" << channelId;
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    if (target != nullptr) {
        target->DriveRecvClose(ipcId, static_cast<uint32_t>(channelId));
    }
}

void ZokCleanExecutorChannel(int ipcId)
{
    ZOK_LOG_INFO << "[LINK]Offload clean channel, ipcId=" << ipcId;
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    if (target != nullptr) {
        target->CleanExecutorChannel(ipcId);
    }
}

int ZokLinkExecutorChannelCount(int ipcId)
{
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    // A missing target gives 0, which cannot be told apart from an executor with no ids.
    return target != nullptr ? static_cast<int>(target->ExecutorChannelCount(ipcId)) : 0;
}

int ZokLinkExecutorQueuesInUse(int ipcId)
{
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    // A missing target likewise gives 0.
    return target != nullptr ? static_cast<int>(target->ExecutorQueuesInUse(ipcId)) : 0;
}

void ZokLinkAdoptChannel(int ipcId, int channelId)
{
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    if (target != nullptr) {
        target->AdoptExecutorChannel(ipcId, static_cast<uint32_t>(channelId));
    }
}

void ZokLinkReportChannels(int ipcId)
{
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    if (target != nullptr) {
        target->ReportChannels(ipcId);
    }
}

int ZokLinkRecvHandle(int ipcId, int channelId)
{
    ZOK_LOG_INFO << "[LINK]Offload recv Fd. ipcId=" << ipcId << " channelId=" << channelId;
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    return target != nullptr ? target->DriveRecvHandle(ipcId, static_cast<uint32_t>(channelId)) : -1;
}

void ZokLinkExecutorDelHandle(int channelId)
{
    ZOK_LOG_DEBUG << "[LINK]Offload release channel. channelId=" << channelId;
    DeviceTarget* target = DeviceTarget::GetDeviceTargetPtr();
    if (target != nullptr) {
        target->ExecutorDelHandle(static_cast<uint32_t>(channelId));
    }
}

std::string ZokLinkGetUserName(int channelId)
{
    // A function-local static: the user is looked up on the first call only (initialisation is
    // thread-safe since C++11), and that name is returned for every channelId afterwards.
    static const std::string name = Zok::Common::User::ZokCommonUserGetCurUser();
    ZOK_LOG_DEBUG << "[LINK]Offload get user name. channelId=" << channelId << " name=" << name;
    return name;
}
