// Channel 0 of one device. It holds no standing connection: every control
// request runs as one synchronous exchange on a fresh connection of its own
// (Start, SendRecv, then DaemonFdEnd and ConnectEnd, or, after a granted
// GetQueue, DaemonFdEnd only so the connection lives on as a data channel).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "host_base_channel.h"
#include "host_msg_ctx.h"
#include "link_comm_socket.h"
#include "zok_clock.h"

namespace Zok::Offload::Socket::Host::Api::V1 {

class HostDaemonChannelTy : public HostBaseChannelTy {
public:
    // Exchanges of one device that may receive at the same time, one per buffer.
    static constexpr int kRecvBuffNum = 5;
    // Connection attempts of Start, and the pause between two of them.
    static constexpr int kConnectAttempts = 4;
    static constexpr std::chrono::seconds kConnectRetryPause{1};
    // Longest wait for the answer of one control request. The device daemon
    // answers a message it left waiting for 20 s itself, so this only fires
    // when the daemon or the network is stuck.
    static constexpr std::chrono::milliseconds kDefaultRecvTimeout{60000};

    explicit HostDaemonChannelTy(int deviceId, Zok::Clock& clock = Zok::SystemClock());
    ~HostDaemonChannelTy() override;

    // Allocates the receive buffers; 0, or -1 with all of them freed.
    int HostDaemonRecvBuffInit();
    // Descriptor of a new control connection, or -1 after every attempt failed.
    int Start();
    // 0: the request was completed (its callback ran) and freed, either with
    // the device's answer or, after the receive time-out, with status 0xFFFF.
    // Otherwise the request stays the caller's: -1 receiving failed, or the
    // socket layer's send code.
    int SendRecv(int socketFd, MsgCtx* msgCtx);
    // Ends and forgets the TLS state of a control connection; the descriptor stays open.
    void DaemonFdEnd(int socketFd);
    // Closes a control connection's descriptor (after DaemonFdEnd).
    void ConnectEnd(int& socketFd);

    void SetRecvTimeout(std::chrono::milliseconds timeout) { recvTimeout = timeout; }

private:
    int RecvData(int socketFd, int buffIndex, HostTlsTy& tls, MsgCtx* msgCtx, bool& completed);
    int DaemonRecvDeal(int buffIndex, const LinkBuffTy& received, MsgCtx* msgCtx, bool& completed);
    void RecvOpDeal(MsgCtx* msgCtx, LinkRespHead* resp);
    bool CopyReadAnswer(const MsgCtx* msgCtx, LinkRespHead* resp);
    void FailTimedOut(int socketFd, MsgCtx* msgCtx);
    HostTlsTy& TlsOf(int socketFd);
    int AcquireRecvBuff();
    void ReleaseRecvBuff(int buffIndex);
    void FreeRecvBuffs();

    Zok::Clock& clock;
    std::chrono::milliseconds recvTimeout = kDefaultRecvTimeout;
    std::array<RecvBuff, kRecvBuffNum> recvBuffs{};
    std::array<bool, kRecvBuffNum> recvBuffUsed{};
    std::mutex recvBuffMutex;
    std::condition_variable recvBuffFreed;
    std::map<int, HostTlsTy> hostFd2Ssl;
    std::mutex hostFd2SslMutex;
    std::mutex startMutex;
};

}  // namespace Zok::Offload::Socket::Host::Api::V1
