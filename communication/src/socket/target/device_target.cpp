/*
 * Routes this process's link calls to one of two roles: the daemon channel, which serves channel
 * 0, or the executor, which serves every nonzero channel id. The process-wide instance and the
 * executor are each created lazily behind a lock-free atomic read backed by a mutex. Daemon setup
 * checks the configuration, builds the daemon channel over the descriptor and host-address tables
 * it shares with the executor, replays adoptions queued before that channel existed, and only then
 * starts listening. Most calls test for channel 0 first, then fall to the executor, and return -1
 * or a neutral value when the needed role is absent.
 */
#include "device_target.h"

#include <arpa/inet.h>

#include <new>

#include "link_target_socket.h"
#include "qel_thread_manager.h"
#include "zok_cert_config.h"
#include "zok_common_interface.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

std::mutex DeviceTarget::targetMutex;
std::atomic<DeviceTarget*> DeviceTarget::target{nullptr};

namespace {

// Values a configuration switch may take.
constexpr int switchOff = 0;
constexpr int switchOn = 1;

// Only 0 and 1 pass; a configured 2 or -1 makes initialisation return -1.
bool IsSwitchValue(int value)
{
    return value == switchOff || value == switchOn;
}

}  // namespace

// The first load skips the mutex once an instance exists; the second load, under the mutex, keeps
// two racing first callers from creating two instances. If the nothrow allocation fails, null is
// stored and returned, so the next call tries again.
DeviceTarget* DeviceTarget::GetDeviceTargetPtr()
{
    DeviceTarget* current = target.load();
    if (current != nullptr) {
        return current;
    }
    std::lock_guard<std::mutex> lock(targetMutex);
    current = target.load();
    if (current == nullptr) {
        current = new (std::nothrow) DeviceTarget();
        target.store(current);
    }
    return current;
}

void DeviceTarget::DelDeviceTargetPtr()
{
    std::lock_guard<std::mutex> lock(targetMutex);
    // Null goes in before the delete, so a later GetDeviceTargetPtr builds a fresh instance rather
    // than returning the freed one.
    delete target.exchange(nullptr);
}

DeviceTarget::~DeviceTarget()
{
    ZOK_LOG_DEBUG << "[LINK]~DeviceTarget";
}

// Each configuration error returns -1 before daemonCh->Init runs, so nothing listens after a
// failed setup; the TLS flag, adoptions and white list are all in place before listening starts.
int DeviceTarget::InitDeviceTarger()
{
    int tlsSwitch = ZokCommonGetNumValue(TARGET_CONFIG_TLS_SWITCH);
    if (!IsSwitchValue(tlsSwitch)) {
        ZOK_LOG_ERROR << "[LINK]Target TARGET_CONFIG_TLS_SWITCH parameter config error. val=" << tlsSwitch;
        return -1;
    }
    if (tlsSwitch == switchOn) {
        ZOK_LOG_INFO << "[LINK]Target TARGET_CONFIG_TLS_SWITCH is on.";
    } else {
        ZOK_LOG_INFO << "[LINK]Target TARGET_CONFIG_TLS_SWITCH is off.";
    }
    g_targetTlsFlag.store(tlsSwitch == switchOn);

    std::string listenIp = ZokCommonGetStringValue(TARGET_CONFIG_LISTEN_IP);
    in_addr listenAddr{};
    if (inet_pton(AF_INET, listenIp.c_str(), &listenAddr) != 1) {
        ZOK_LOG_ERROR << "[LINK]Target TARGET_CONFIG_LISTEN_IP parameter config error";
        return -1;
    }
    // Destroys any earlier daemon channel before the new one is built, so two never hold the
    // shared tables at once.
    daemonCh.reset();
    daemonCh.reset(new (std::nothrow) DaemonChannelTy(fdList, hostIpList));
    if (daemonCh == nullptr) {
        ZOK_LOG_ERROR << "[LINK]daemonCh is nullptr.";
        return -1;
    }
    // Replays adoptions queued while daemonCh was null, then clears them so a later
    // re-initialisation does not adopt them twice.
    for (const auto& [ipcId, channelId] : adoptedEarly) {
        daemonCh->AdoptExecutorChannel(ipcId, channelId);
    }
    adoptedEarly.clear();

    int whiteListSwitch = ZokCommonGetNumValue(TARGET_CONFIG_IP_WHITE_LIST_SWITCH);
    if (!IsSwitchValue(whiteListSwitch)) {
        ZOK_LOG_ERROR << "[LINK]TARGET_CONFIG_IP_WHITE_LIST_SWITCH parameter config error. val=" << whiteListSwitch;
        return -1;
    }
    // Certificate config and key manager start when either switch is on; with both off neither is
    // touched.
    if (tlsSwitch == switchOn || whiteListSwitch == switchOn) {
        ZokCertConfig::GetInstance().Init(CERT_CHECK_TARGET);
        QelThreadManager::GetDeviceManager().QelInit(daemonQelInitMode);
    }
    if (whiteListSwitch == switchOn) {
        ZOK_LOG_INFO << "[LINK]Target IP_WHITE_LIST is on.";
        daemonCh->SetIpCheckSwitch(true);
        if (daemonCh->ReadIpWhiteList() != 0) {
            ZOK_LOG_ERROR << "[LINK]Target load ip_white_list failed.";
            return -1;
        }
    } else {
        ZOK_LOG_INFO << "[LINK]Target IP_WHITE_LIST is off.";
        daemonCh->SetIpCheckSwitch(false);
    }

    int port = ZokCommonGetNumValue(TARGET_CONFIG_COMMUNICATION_PORT);
    // The range 1024..65535 makes the cast below lossless; 80 or 70000 are rejected, 8080 is
    // accepted.
    if (port < minPort || port > maxPort) {
        ZOK_LOG_ERROR << "[LINK]Target communication port parameter config error";
        return -1;
    }
    return daemonCh->Init(listenIp, static_cast<uint32_t>(port));
}

int DeviceTarget::RecvData(uint32_t channelId, ZokLinkData& buffer, uint32_t& length, void*& ctx)
{
    // Channel 0 needs the daemon role; a nonzero id uses an executor that already exists, never
    // creating one. Channel 0 without a daemon, or any id without an executor, logs and returns
    // -1.
    if (channelId == 0 && daemonCh != nullptr) {
        return daemonCh->RecvData(buffer, length, ctx);
    }
    ExecutorTarget* exec = channelId != 0 ? executorPtr.load() : nullptr;
    if (exec == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Recv data param err. channelId=" << channelId << " ctx=" << ctx;
        return -1;
    }
    return exec->RecvData(channelId, buffer, length, ctx);
}

int DeviceTarget::RecvWait(uint32_t channelId, std::chrono::milliseconds timeout)
{
    if (channelId == 0 && daemonCh != nullptr) {
        // The daemon's bool becomes 1 when data is ready and 0 on timeout; the executor's result
        // is returned as it stands.
        return daemonCh->WaitForData(timeout) ? 1 : 0;
    }
    ExecutorTarget* exec = channelId != 0 ? executorPtr.load() : nullptr;
    if (exec == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Recv wait param err. channelId=" << channelId;
        return -1;
    }
    return exec->RecvWait(channelId, timeout);
}

int DeviceTarget::RecvWake(uint32_t channelId)
{
    if (channelId == 0 && daemonCh != nullptr) {
        daemonCh->Wake();
        return 0;
    }
    ExecutorTarget* exec = channelId != 0 ? executorPtr.load() : nullptr;
    if (exec == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Recv wake param err. channelId=" << channelId;
        return -1;
    }
    return exec->RecvWake(channelId);
}

int DeviceTarget::PushFinishQue(uint32_t channelId, ZokLinkData& answer)
{
    if (channelId == 0 && daemonCh != nullptr) {
        return daemonCh->PushPioFinishQue(answer);
    }
    ExecutorTarget* exec = channelId != 0 ? executorPtr.load() : nullptr;
    if (exec == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Push finishQ param err. channelId=" << channelId;
        return -1;
    }
    return exec->PushFinishQue(channelId, answer);
}

// The unique_ptr owns the executor while executorPtr mirrors it for lock-free readers. A failed
// allocation stores null, so a later call retries.
ExecutorTarget* DeviceTarget::GetExecutor()
{
    ExecutorTarget* current = executorPtr.load();
    if (current != nullptr) {
        return current;
    }
    std::lock_guard<std::mutex> lock(executorMutex);
    if (executor == nullptr) {
        // The executor role shares the descriptor and address tables, so in a
        // process that also runs the daemon it starts from the granted connection.
        executor.reset(new (std::nothrow) ExecutorTarget(fdList, hostIpList));
        if (executor != nullptr) {
            // The executor's channel start takes its connection through this object, which decides
            // whether the daemon or the executor's own table gives it up.
            executor->SetTakeConnection([this](uint32_t id) { return TakeConnection(id); });
        }
        executorPtr.store(executor.get());
    }
    return executor.get();
}

// With a daemon present the connection comes from what it granted; otherwise from the executor's
// table, or -1 when there is no executor.
int DeviceTarget::TakeConnection(uint32_t channelId)
{
    // A daemon role in this process still watches what it granted: it lets
    // go first, so the connection and its id have one owner.
    if (daemonCh != nullptr) {
        return daemonCh->TakeGranted(channelId);
    }
    ExecutorTarget* exec = executorPtr.load();
    return exec != nullptr ? exec->TakeFromTable(channelId) : -1;
}

int DeviceTarget::InitExecutorTarger()
{
    ExecutorTarget* exec = GetExecutor();
    return exec != nullptr ? exec->Init() : -1;
}

int DeviceTarget::StartCh(uint32_t channelId)
{
    // Channel 0 has nothing to start: this logs and reports success.
    if (channelId == 0) {
        ZOK_LOG_WARN << "[LINK]StartCh not support daemon channel. channelId=0 ";
        return 0;
    }
    ExecutorTarget* exec = GetExecutor();
    return exec != nullptr ? exec->StartCh(channelId) : -1;
}

int DeviceTarget::EndCh(uint32_t channelId)
{
    // Destroys the daemon channel; afterwards daemon-only calls see null and return their fallback
    // values.
    if (channelId == 0) {
        ZOK_LOG_INFO << "[LINK]Daemon end channel. channelId=0 ";
        daemonCh.reset();
        return 0;
    }
    ExecutorTarget* exec = executorPtr.load();
    // With no executor there is nothing to end: an id up to maxChannelId succeeds, a larger one is
    // -1.
    if (exec == nullptr) {
        if (channelId > ExecutorTarget::maxChannelId) {
            ZOK_LOG_ERROR << "[LINK]End Channel para err. channelId=" << channelId;
            return -1;
        }
        return 0;
    }
    return exec->EndCh(channelId);
}

int DeviceTarget::DriveSendHandle(int ipcId, uint32_t channelId)
{
    if (daemonCh == nullptr) {
        ZOK_LOG_ERROR << "[LINK]Daemon sendFd is abnormal. ipcId=" << ipcId << " sendFd=-1 channelId=" << channelId;
        return -4;
    }
    return daemonCh->SendHandle(ipcId, channelId);
}

int DeviceTarget::DriveSendHandle(int ipcId, uint32_t channelId, uint64_t token)
{
    // Without a daemon this falls to the two-argument overload, which logs and returns -4.
    return daemonCh != nullptr ? daemonCh->SendHandle(ipcId, channelId, token) : DriveSendHandle(ipcId, channelId);
}

int DeviceTarget::CheckQueueOwner(uint32_t channelId, uint64_t token)
{
    return daemonCh != nullptr ? daemonCh->CheckQueueOwner(channelId, token) : -4;
}

void DeviceTarget::DriveRecvClose(int ipcId, uint32_t channelId)
{
    if (daemonCh != nullptr) {
        daemonCh->RecvClose(ipcId, channelId);
    }
}

void DeviceTarget::AdoptExecutorChannel(int ipcId, uint32_t channelId)
{
    if (daemonCh != nullptr) {
        daemonCh->AdoptExecutorChannel(ipcId, channelId);
        return;
    }
    // Queued until InitDeviceTarger builds the daemon channel, which replays these before it
    // listens.
    adoptedEarly.emplace_back(ipcId, channelId);
}

void DeviceTarget::CleanExecutorChannel(int ipcId)
{
    if (daemonCh != nullptr) {
        daemonCh->CleanAllExecutorChannelId(ipcId);
    }
}

size_t DeviceTarget::ExecutorChannelCount(int ipcId)
{
    return daemonCh != nullptr ? daemonCh->ExecutorChannelCount(ipcId) : 0;
}

size_t DeviceTarget::ExecutorQueuesInUse(int ipcId)
{
    return daemonCh != nullptr ? daemonCh->ExecutorQueuesInUse(ipcId) : 0;
}

int DeviceTarget::DriveRecvHandle(int ipcId, uint32_t channelId)
{
    // Unlike ReportChannels, which uses only an existing executor, this creates the executor if
    // needed.
    ExecutorTarget* exec = GetExecutor();
    return exec != nullptr ? exec->DriveRecvHandle(ipcId, channelId) : -1;
}

void DeviceTarget::ExecutorDelHandle(uint32_t channelId)
{
    ExecutorTarget* exec = GetExecutor();
    if (exec != nullptr) {
        exec->ExecutorDelHandle(channelId);
    }
}

void DeviceTarget::ReportChannels(int ipcId)
{
    ExecutorTarget* exec = executorPtr.load();
    if (exec != nullptr) {
        exec->ReportChannels(ipcId);
    }
}

int DeviceTarget::UpdateAddIpList()
{
    if (daemonCh == nullptr) {
        ZOK_LOG_ERROR << "[LINK]daemonCh is nullptr. UpdateAddIpList only can be used in daemon process.";
        return -1;
    }
    return daemonCh->ReadIpWhiteList();
}

int DeviceTarget::SetAddrProperty(const AddrProperty* region, bool isReg, uint32_t owner)
{
    // An existing executor takes precedence and is the only one given owner; the daemon channel's
    // call receives no owner.
    ExecutorTarget* exec = executorPtr.load();
    if (exec != nullptr) {
        return exec->SetAddrProperty(region, isReg, owner);
    }
    if (daemonCh == nullptr) {
        ZOK_LOG_ERROR << "[LINK]daemonCh is nullptr. SetAddrProperty only can be used in daemon process.";
        return -1;
    }
    return daemonCh->SetAddrProperty(region, isReg);
}

uint64_t DeviceTarget::RegionBytesFrom(uint64_t addr) const
{
    const ExecutorTarget* exec = executorPtr.load();
    return exec != nullptr ? exec->RegionBytesFrom(addr) : 0;
}

}  // namespace Zok::Offload::Socket::Device::Api::V1
