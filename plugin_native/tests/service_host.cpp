/*
 * Builds the temporary installation a device service starts from, and speaks the host's side of
 * its link in raw frames. Each control request goes on a fresh connection through ControlRequest.
 * A HostQueue keeps one connection for its queue, which Open must set up first (GetQueue, then
 * InitDevice with the granted id); after that, Call and its wrappers send operation frames, each
 * with a new context, and wait for one answer. Write and Read send bulk transfer frames on the
 * same connection, and Read then takes length more bytes after the answer.
 */
#include "service_host.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "link_test_data_frames.h"
#include "offload_op_message.h"

namespace ZokTest {
namespace {

using Zok::Offload::OffloadOpMessage;
using Zok::Offload::Socket::LinkReqHead;

// A link frame carrying one operation message: header, then the record.
std::vector<uint8_t> OpFrame(uint64_t ctx, uint32_t type, uint32_t msgId, const void* data, size_t size)
{
    // The frame always has the fixed message payload length, whatever size is; the message starts
    // right after LinkReqHead.
    std::vector<uint8_t> frame =
        RequestFrame(Zok::Offload::Socket::Pio, Zok::Offload::Socket::kLinkMsgPayloadLen, ctx);
    OffloadOpMessage header{type, msgId};
    uint8_t* message = frame.data() + LinkReqHead::kSize;
    std::memcpy(message, &header, sizeof(header));
    // Data past the room left after the header is cut off, so a record longer than
    // kLinkMessageSize minus the header goes out shortened.
    std::memcpy(message + sizeof(header), data,
                std::min<size_t>(size, Zok::Offload::kLinkMessageSize - sizeof(header)));
    return frame;
}

Zok::Offload::VersionRecord HostVersion()
{
    return Zok::Offload::VersionRecord{3, 1, 3, 1, 0, 0};
}

// The status that Call, Write and Read report when no answer came.
constexpr uint16_t kNoAnswer = 0xFFFF;

}  // namespace

// The port is picked in the initializer, before the two configs that name it are written; both the
// device config and the host config carry it, so a host process run with HostEnv finds this
// service.
ServiceLayout::ServiceLayout(bool withBinding) : port(FreePort())
{
    dir.MakeDir("conf");
    dir.MakeDir("lib");
    dir.Write("host/zok_user.conf",
              "{\"communication_port\": " + std::to_string(port) + ", \"host_tls_switch\": 0}");
    WriteConfig("{\"listen_ip\": \"127.0.0.1\", \"communication_port\": " + std::to_string(port) +
                ", \"target_tls_switch\": 0, \"ip_white_list_switch\": 0}");
    if (withBinding) {
        std::filesystem::copy_file(ZOK_TEST_DEVICE_LIB, DeviceLibrary());
        chmod(DeviceLibrary().c_str(), 0700);
    }
}

bool ControlRequest(int port, uint32_t type, const void* data, size_t size, LinkAnswer& answer)
{
    // A new client per request, so context 1 and message id 1 are reused by every control request.
    LinkTestClient client;
    return client.Connect(port) && client.Send(OpFrame(1, type, 1, data, size)) &&
           client.ReadAnswer(answer, kServiceWaitMs) == LinkTestClient::Read::Answer;
}

bool GetDeviceInfo(int port, LinkAnswer& answer)
{
    Zok::Offload::VersionRecord version = HostVersion();
    return ControlRequest(port, Zok::Offload::OFFLOAD_OP_GET_DEVICE_INFO, &version, sizeof(version), answer);
}

bool HostQueue::Open(int port, uint32_t tag, LinkAnswer& init)
{
    LinkAnswer granted;
    // Contexts on this connection start at 1 and grow by one per frame; GetQueue's answer carries
    // the queue id in its result.
    if (!client.Connect(port) || !client.Send(GetQueueFrame(++nextCtx)) ||
        client.ReadAnswer(granted, kServiceWaitMs) != LinkTestClient::Read::Answer || granted.status != 0) {
        return false;
    }
    id = static_cast<int>(granted.result);
    Zok::Offload::OffloadOpInitDeviceData record{};
    record.version = HostVersion();
    record.queueId = static_cast<uint32_t>(id);
    record.tag = tag;
    std::strcpy(record.appName, "app");
    return ControlRequest(port, Zok::Offload::OFFLOAD_OP_INIT_DEVICE, &record, sizeof(record), init) &&
           init.status == 0;
}

LinkAnswer HostQueue::Call(uint32_t type, const void* data, size_t size)
{
    LinkAnswer answer;
    // ReadAnswer's outcome is not checked here: the caller tells a missing answer by context ~0
    // and status kNoAnswer.
    answer.context = ~0ULL;
    answer.status = kNoAnswer;
    uint64_t ctx = ++nextCtx;
    if (client.Send(OpFrame(ctx, type, ++msgId, data, size))) {
        client.ReadAnswer(answer, kServiceWaitMs);
    }
    return answer;
}

LinkAnswer HostQueue::LoadImage(uint32_t cSize, uint32_t jarSize)
{
    Zok::Offload::LoadImageData data{};
    data.images[Zok::Offload::kImageInfoCImage].size = cSize;
    data.images[Zok::Offload::kImageInfoJar].size = jarSize;
    std::strcpy(data.images[Zok::Offload::kImageInfoJar].name, "app.jar");
    return Call(Zok::Offload::OFFLOAD_OP_LOAD_IMAGE, &data, sizeof(data));
}

LinkAnswer HostQueue::GetFunc(const std::string& name)
{
    // A 32-bit name length, the name, then a zero byte: "abc" makes 4 + 3 + 1 = 8 bytes.
    std::vector<uint8_t> record(sizeof(uint32_t) + name.size() + 1, 0);
    auto len = static_cast<uint32_t>(name.size());
    std::memcpy(record.data(), &len, sizeof(len));
    std::memcpy(record.data() + sizeof(len), name.data(), name.size());
    return Call(Zok::Offload::OFFLOAD_OP_GET_FUNC, record.data(), record.size());
}

LinkAnswer HostQueue::Run(uint64_t func, const std::vector<uint64_t>& args)
{
    // The argument count, the function, then the arguments: Run(f, {a, b}) sends {2, f, a, b}, 32
    // bytes.
    std::vector<uint64_t> words = {args.size(), func};
    words.insert(words.end(), args.begin(), args.end());
    return Call(Zok::Offload::OFFLOAD_OP_FUNC_RUN, words.data(), words.size() * sizeof(uint64_t));
}

LinkAnswer HostQueue::Alloc(uint64_t size)
{
    Zok::Offload::AllocData data{size, 0};
    return Call(Zok::Offload::OFFLOAD_OP_ALLOC, &data, sizeof(data));
}

LinkAnswer HostQueue::Free(uint64_t addr)
{
    Zok::Offload::FreeData data{addr};
    return Call(Zok::Offload::OFFLOAD_OP_FREE, &data, sizeof(data));
}

LinkAnswer HostQueue::Destroy(uint32_t tag)
{
    // The queue id Open was granted, then 0, then the tag.
    Zok::Offload::DestroyData data{static_cast<uint32_t>(id), 0, tag};
    return Call(Zok::Offload::OFFLOAD_OP_DESTROY, &data, sizeof(data));
}

uint16_t HostQueue::Write(uint64_t addr, const std::vector<uint8_t>& bytes)
{
    LinkAnswer answer;
    // The frame's length is the size of bytes, and the bytes travel with it.
    if (!client.Send(DmaFrame(Zok::Offload::Socket::DmaWrite, ++nextCtx, addr, static_cast<uint32_t>(bytes.size()),
                              bytes)) ||
        client.ReadAnswer(answer, kServiceWaitMs) != LinkTestClient::Read::Answer) {
        return kNoAnswer;
    }
    return answer.status;
}

uint16_t HostQueue::Read(uint64_t addr, uint32_t length, std::vector<uint8_t>& bytes)
{
    LinkAnswer answer;
    if (!client.Send(DmaFrame(Zok::Offload::Socket::DmaRead, ++nextCtx, addr, length)) ||
        client.ReadAnswer(answer, kServiceWaitMs) != LinkTestClient::Read::Answer ||
        !client.ReadBytes(bytes, length, kServiceWaitMs)) {
        return kNoAnswer;
    }
    return answer.status;
}

}  // namespace ZokTest
