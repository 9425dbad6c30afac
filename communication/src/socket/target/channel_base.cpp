/*
 * Implements the channel state that the daemon and data channels share. Received messages sit in a
 * queue that producers fill through PushPioData and consumers drain with RecvData. A condition
 * variable lets WaitForData block on that queue, and an active flag, cleared once, wakes every
 * waiter. Each message is copied into a fixed-size zeroed block, so RecvData hands out a full
 * payload whatever length arrived. The destructor releases answer frames still queued for writing
 * and drops unread messages.
 */
#include "channel_base.h"

#include <cerrno>
#include <new>

#include "link_target_socket.h"
#include "zok_common_utils.h"
#include "zok_log.h"
#include "zok_securec.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

int PioDataDesc::MemInit(const ZokLinkData& payload)
{
    // Allocated zeroed at the full payload size so a shorter message arrives padded with zeroes;
    // nothrow turns an allocation failure into -1.
    data.reset(new (std::nothrow) uint8_t[kLinkMsgPayloadLen]());
    if (data == nullptr) {
        ZOK_LOG_ERROR << "[LINK]pioData is nullptr.";
        return -1;
    }
    // A payload longer than kLinkMsgPayloadLen makes memcpy_s fail, and the block is dropped, so
    // data is null after any failure.
    errno_t ret = memcpy_s(data.get(), kLinkMsgPayloadLen, payload.data, payload.length);
    if (ret != EOK) {
        ZOK_LOG_ERROR << "[LINK]memcpy_s is failed. pioData=" << static_cast<void*>(data.get())
                      << " dstLen=" << kLinkMsgPayloadLen << " srcData=" << payload.data
                      << " srcLen=" << payload.length;
        data.reset();
        return -1;
    }
    return 0;
}

ChannelBase::ChannelBase(uint32_t id) : channelId(id) {}

ChannelBase::~ChannelBase()
{
    ZOK_LOG_DEBUG << "[LINK]~ChannelBase." << ". channelId=" << channelId;
    {
        std::lock_guard<std::mutex> lock(pioFinishMutex);
        if (!pioFinishQueue.empty()) {
            ZOK_LOG_WARN << "[LINK]Pio finish queue residue. size=" << pioFinishQueue.size()
                         << ". channelId=" << channelId;
        }
        for (PioFinishEntry& entry : pioFinishQueue) {
            // The channel owns every queued answer frame, so the ones left are released through
            // DestroySocketResp.
            LinkRespHead::DestroySocketResp(reinterpret_cast<LinkRespHead*>(entry.frame.data));
        }
        pioFinishQueue.clear();
    }
    std::lock_guard<std::mutex> lock(pioDataMutex);
    if (!pioDataQueue.empty()) {
        ZOK_LOG_WARN << "[LINK]Pio data queue residue. size=" << pioDataQueue.size() << ". channelId=" << channelId;
    }
    pioDataQueue.clear();
}

int ChannelBase::RecvData(ZokLinkData& buffer, uint32_t& length, void*& ctx)
{
    // Checked before the queue, so messages still queued on a deactivated channel are not handed
    // out.
    if (!active.load()) {
        ZOK_LOG_ERROR << "[LINK]channel is not active. ctx=" << ctx << ". channelId=" << channelId;
        return -4;
    }
    std::unique_ptr<PioDataDesc> desc;
    {
        std::lock_guard<std::mutex> lock(pioDataMutex);
        // An empty queue is not an error: length 0 with ctx left unchanged tells the caller
        // nothing waits.
        if (pioDataQueue.empty()) {
            length = 0;
            return 0;
        }
        // The message is taken off under the lock and copied after the lock is released, so
        // producers are not held up by the copy.
        desc = std::move(pioDataQueue.front());
        pioDataQueue.pop_front();
    }
    // The full payload size is copied whatever the message's length: a 128-byte buffer makes
    // memcpy_s fail, and desc frees the message already taken off.
    errno_t ret = memcpy_s(buffer.data, buffer.length, desc->data.get(), kLinkMsgPayloadLen);
    if (ret != EOK) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]memcpy_s is failed. dstData=" << buffer.data << " dtsLen=" << buffer.length
                      << " srcData=" << static_cast<void*>(desc->data.get()) << " srcLen=" << kLinkMsgPayloadLen
                      << " ret=" << ret << " err=" << Common::StringErrno(err) << ". channelId=" << channelId;
        return -1;
    }
    length = kLinkMsgPayloadLen;
    // The context travels as a 64-bit integer and is turned back into the pointer form the caller
    // gets.
    ctx = reinterpret_cast<void*>(static_cast<uintptr_t>(desc->ctx));
    return 0;
}

int ChannelBase::FlowOverloadCheckDeal(bool, LinkReqHead*)
{
    return flowAccepted;
}

bool ChannelBase::WaitForData(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(pioDataMutex);
    // The predicate also covers spurious wake-ups; ready is true when any of its three conditions
    // held, a Wake included.
    bool ready = pioDataCond.wait_for(
        lock, timeout, [this] { return !pioDataQueue.empty() || !active.load() || wakeRequested; });
    // Cleared while the lock is still held, so one Wake ends only the first waiter to get the
    // lock; the others go on waiting.
    wakeRequested = false;
    return ready;
}

void ChannelBase::Wake()
{
    {
        std::lock_guard<std::mutex> lock(pioDataMutex);
        wakeRequested = true;
    }
    // Notified after the lock is released, so woken threads do not block at once on the mutex.
    pioDataCond.notify_all();
}

void ChannelBase::PushPioData(std::unique_ptr<PioDataDesc> desc)
{
    {
        std::lock_guard<std::mutex> lock(pioDataMutex);
        pioDataQueue.push_back(std::move(desc));
    }
    pioDataCond.notify_all();
}

bool ChannelBase::Deactivate()
{
    bool expected = true;
    // compare_exchange lets only the first of concurrent callers see true and do the wake-up.
    if (!active.compare_exchange_strong(expected, false)) {
        return false;
    }
    // Taken once so that a waiter that has just found the channel active is
    // already waiting when the signal comes.
    { std::lock_guard<std::mutex> lock(pioDataMutex); }
    pioDataCond.notify_all();
    return true;
}

}  // namespace Zok::Offload::Socket::Device::Api::V1
