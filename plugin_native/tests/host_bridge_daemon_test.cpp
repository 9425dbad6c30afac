// HostBridge against zok_daemon: a host JVM calls hostOffload on a device run
// by zok_daemon (TLS and the white list on); the executor the daemon starts
// for the application receives the jar through the 2412 handshake, starts
// its JVM with it and runs the jar's Offload class.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "daemon_test_layout.h"
#include "offload_buffer_layout.h"
#include "probe_process.h"
#include "zok_java_package.h"

namespace {

using namespace std::chrono_literals;
using DaemonTest::DaemonProcess;
using DaemonTest::DeviceLayout;

constexpr auto kCallLimit = 120s;
const std::string kApp = "java_app";

std::string FileDigest(const std::string& path)
{
    std::string bytes = ZokTest::ReadFile(path);
    unsigned char md[SHA256_DIGEST_LENGTH] = {};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : md) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return hex;
}

TEST(HostBridgeDaemon, TheExecutorReceivesTheJarAndRunsItsOffload)
{
    ZokTest::TestPki pki;
    DeviceLayout layout;
    layout.InstallExecutor();
    (void)layout.PrepareCgroupRoots();
    ASSERT_TRUE(layout.UseTls(pki));
    ASSERT_TRUE(layout.UseWhiteList("127.0.0.1"));
    DaemonProcess daemon(layout);
    ASSERT_TRUE(daemon.Start()) << daemon.ServiceLog();
    std::string hostDir = layout.HostConfig("host", pki.client, pki.ca.Cert().certPem);
    ASSERT_FALSE(hostDir.empty());

    ZokTest::ProbeProcess host(ZokTest::JavaCommand(ZOK_JAVA_CLASS("HostOffloadProbe")),
                               {"ZOK_CONFIG_PATH=" + hostDir}, hostDir);
    ASSERT_EQ(host.Ask(std::string("init ") + ZOK_TEST_OFFLOAD_JAR + " " + kApp, kCallLimit), "true");
    ASSERT_TRUE(host.WriteLine("path " + layout.root.File("lib/libhostbridge_device.so")));
    ASSERT_TRUE(host.WriteLine("call 1 s1 s2 010203 127.0.0.1 60"));
    // "s2\ns1\n" and the argument bytes, as the device's Offload echoes them.
    EXPECT_EQ(host.Ask("join 1", kCallLimit), "1 result 73320a73310a010203")
        << daemon.ServiceLog() << ZokTest::ReadFile(layout.LogDir() + "/" + kApp + "_service.log");
    EXPECT_EQ(host.Finish(kCallLimit), 0);

    // The application was registered under its name's hash, and the jar
    // arrived: saved under its digest in the work directory, recorded in the list.
    std::string digest = FileDigest(ZOK_TEST_OFFLOAD_JAR);
    EXPECT_TRUE(DaemonTest::Exists(layout.WorkDir(kApp) + "/" + digest));
    nlohmann::json apps = layout.AppList();
    ASSERT_EQ(apps.size(), 1U) << apps.dump();
    EXPECT_EQ(apps[0]["app_name"], kApp);
    EXPECT_EQ(apps[0]["service_tag"].get<uint32_t>(), jni::BKDRHash(kApp.c_str()));
    EXPECT_EQ(apps[0]["jar_md"], digest);
    EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
