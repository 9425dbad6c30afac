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
    LinkAnswer init;
    ASSERT_TRUE(queue.Open(layout.Port(), ZokTest::kTestTag, init)) << init.status;
    LinkAnswer loaded = queue.LoadImage(1, 4096);
    EXPECT_EQ(loaded.status, 0) << "the jar is this JVM's class path: nothing to send";
    uint64_t entry = queue.GetFunc(kDeviceOffloadEntryName).result;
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
