// ZokServer.start in a Java process of its own: the device service runs as
// threads of that JVM, answers a host's control requests and runs the host's
// C call of the device call-out, which reaches the application's Offload
// class on this JVM's class path. Without the device binding library every
// start throws.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "offload_buffer.h"
#include "offload_buffer_builder.h"
#include "probe_process.h"
#include "service_host.h"
#include "zok_java_package.h"

namespace {

using namespace std::chrono_literals;
using ZokTest::HostQueue;
using ZokTest::LinkAnswer;
using ZokTest::ProbeProcess;
using ZokTest::ServiceLayout;


ProbeProcess StartServer(const ServiceLayout& layout)
{
    return ProbeProcess(ZokTest::JavaCommand(ZOK_JAVA_CLASS("ZokServerProbe")), layout.Env(), layout.Root());
}

// Opens the host's queue on a started server and loads its images (the jar
// is the server's class path: nothing to send): the call-out entry's
// address, 0 when a step failed.
uint64_t OpenCallOut(const ServiceLayout& layout, HostQueue& queue)
{
    LinkAnswer init;
    bool opened = queue.Open(layout.Port(), ZokTest::kTestTag, init);
    EXPECT_TRUE(opened) << init.status;
    LinkAnswer loaded = opened ? queue.LoadImage(1, 4096) : LinkAnswer{};
    EXPECT_EQ(loaded.status, 0);
    return opened && loaded.status == 0 ? queue.GetFunc(kDeviceOffloadEntryName).result : 0;
}

TEST(ZokServer, ServesTheHostAndRunsItsCallInThisJvm)
{
    ServiceLayout layout;
    ProbeProcess server = StartServer(layout);
    ASSERT_EQ(server.Ask("start", ZokTest::kProbeStartLimit), "started");
    EXPECT_EQ(server.Ask("start", ZokTest::kProbeStartLimit), "started") << "a second start changes nothing";

    LinkAnswer info;
    ASSERT_TRUE(ZokTest::GetDeviceInfo(layout.Port(), info));
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.result, ZokTest::kDeviceVersion);

    HostQueue queue;
    uint64_t entry = OpenCallOut(layout, queue);
    uint64_t clean = queue.GetFunc(kDeviceOffloadCleanEntryName).result;
    ASSERT_NE(entry, 0U);
    ASSERT_NE(clean, 0U);

    // The host's C call: the offload buffer in device memory, the entry run
    // with its in and out parts, the out part and the result read back.
    ZokTest::OffloadBufferBuilder call("s1", "s2", {1, 2, 3});
    const auto* bytes = reinterpret_cast<const uint8_t*>(call.In());
    uint64_t buffer = queue.Alloc(call.Size()).result;
    ASSERT_NE(buffer, 0U);
    ASSERT_EQ(queue.Write(buffer, std::vector<uint8_t>(bytes, bytes + call.Size())), 0);
    uint64_t outAddr = buffer + call.OutOffset();
    LinkAnswer ran = queue.Run(entry, {buffer, outAddr});
    EXPECT_EQ(ran.status, 0);

    std::vector<uint8_t> outBytes;
    ASSERT_EQ(queue.Read(outAddr, sizeof(OffloadOutTy), outBytes), 0);
    OffloadOutTy out{};
    std::memcpy(&out, outBytes.data(), sizeof(out));
    const std::string expected = std::string("s2\ns1\n") + '\x01' + '\x02' + '\x03';
    EXPECT_EQ(out.magic, kOffloadOutMagic);
    ASSERT_EQ(out.length, static_cast<int32_t>(expected.size()));
    std::vector<uint8_t> result;
    ASSERT_EQ(queue.Read(out.result, static_cast<uint32_t>(out.length), result), 0)
        << "result bytes are readable by the host";
    EXPECT_EQ(std::string(result.begin(), result.end()), expected);

    EXPECT_EQ(queue.Run(clean, {out.clean, 0}).status, 0);
    EXPECT_EQ(queue.Free(buffer).status, 0);
    EXPECT_EQ(server.Finish(ZokTest::kProbeExitLimit), 0);
}

// In parts whose lengths run past the device block that holds them, or whose
// sums overflow, are refused before anything past the block is read: the out
// part shows the device's failure state, and the service, its JVM and the
// next call go on.
TEST(ZokServer, InPartsThatOverrunTheirBlockAreRefused)
{
    ServiceLayout layout;
    ProbeProcess server = StartServer(layout);
    ASSERT_EQ(server.Ask("start", ZokTest::kProbeStartLimit), "started");
    HostQueue queue;
    uint64_t entry = OpenCallOut(layout, queue);
    ASSERT_NE(entry, 0U);

    struct Case {
        const char* name;
        // The in part's block: its header with these lengths, then text.
        size_t blockSize;
        int32_t len1;
        int32_t len2;
        int32_t argsLen;
        std::string text;
    };
    const Case cases[] = {
        {"string 1 runs past a 40-byte block", 40, 1000, 1, 0, std::string("s1\0s2\0", 6)},
        {"the strings' lengths overflow a signed sum", 40, 2, 0x7fffffff, 0, std::string("s1\0s2\0", 6)},
        {"the argument bytes run past the block", 40, 3, 3, 0x10000000, std::string("s1\0s2\0abc", 9)},
        {"one argument byte past the block", 25, 3, 3, 4, std::string("s1\0s2\0abc", 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> in(c.blockSize, 0);
        const OffloadInTy header{kOffloadInMagic, c.len1, c.len2, c.argsLen};
        std::memcpy(in.data(), &header, sizeof(header));
        std::memcpy(in.data() + sizeof(header), c.text.data(), c.text.size());
        const OffloadOutTy unread{kOffloadOutMagic, kOutLengthUnread, 0, 0};
        const auto* outBytes = reinterpret_cast<const uint8_t*>(&unread);
        uint64_t inAddr = queue.Alloc(in.size()).result;
        uint64_t outAddr = queue.Alloc(sizeof(unread)).result;
        ASSERT_TRUE(inAddr != 0 && outAddr != 0);
        ASSERT_EQ(queue.Write(inAddr, in), 0);
        ASSERT_EQ(queue.Write(outAddr, std::vector<uint8_t>(outBytes, outBytes + sizeof(unread))), 0);
        ASSERT_EQ(queue.Run(entry, {inAddr, outAddr}).status, 0) << "the service ended";
        std::vector<uint8_t> back;
        ASSERT_EQ(queue.Read(outAddr, sizeof(OffloadOutTy), back), 0);
        OffloadOutTy out{};
        std::memcpy(&out, back.data(), sizeof(out));
        EXPECT_EQ(out.length, kOutLengthFailed);
        EXPECT_EQ(out.result, 0U);
        EXPECT_EQ(queue.Free(inAddr).status, 0);
        EXPECT_EQ(queue.Free(outAddr).status, 0);
    }

    // A buffer that fits its block runs.
    ZokTest::OffloadBufferBuilder call("s1", "s2", {1, 2, 3});
    const auto* bytes = reinterpret_cast<const uint8_t*>(call.In());
    uint64_t buffer = queue.Alloc(call.Size()).result;
    ASSERT_EQ(queue.Write(buffer, std::vector<uint8_t>(bytes, bytes + call.Size())), 0);
    ASSERT_EQ(queue.Run(entry, {buffer, buffer + call.OutOffset()}).status, 0);
    std::vector<uint8_t> back;
    ASSERT_EQ(queue.Read(buffer + call.OutOffset(), sizeof(OffloadOutTy), back), 0);
    OffloadOutTy out{};
    std::memcpy(&out, back.data(), sizeof(out));
    EXPECT_EQ(out.length, 9);
    EXPECT_EQ(server.Finish(ZokTest::kProbeExitLimit), 0);
    std::string log = layout.ServiceLog();
    EXPECT_EQ(ZokTest::Occurrences(log, "in part lengths error"), 4U) << log;
}

TEST(ZokServer, WithoutTheDeviceLibraryEveryStartThrows)
{
    ServiceLayout layout(false);
    ProbeProcess server = StartServer(layout);
    EXPECT_EQ(server.Ask("start", ZokTest::kProbeStartLimit), "ZokException: Init zok offload failed");
    EXPECT_EQ(server.Ask("start", ZokTest::kProbeStartLimit), "ZokException: Init zok offload failed");
    EXPECT_EQ(server.Finish(ZokTest::kProbeExitLimit), 0);
    std::string log = layout.ServiceLog();
    EXPECT_EQ(ZokTest::Occurrences(log, "[JNI] Init zok offload failed"), 2U) << log;
    EXPECT_EQ(ZokTest::Occurrences(log, "get image c path failed"), 1U) << "the start ran once";
}

}  // namespace
