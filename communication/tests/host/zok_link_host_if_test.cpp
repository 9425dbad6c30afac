// The exported host link functions: start-up from "zok_user.conf", the device
// table, argument checks and channel-0 exchanges with a scripted daemon on
// 127.0.0.1. Each case runs in a child process: the link starts once per process.
#include "zok_link_host_if.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "control_peer.h"
#include "host_test_support.h"
#include "link_device_manager.h"
#include "temp_dir.h"

namespace {

using Zok::Offload::Socket::Host::Api::V1::LinkDeviceManager;
using ZokTest::ChildChecks;
using ZokTest::Completion;
using ZokTest::Record;
using ZokTest::ControlPeer;

// Conf's default. The boundary cases show 1 to 43200 accepted and 0 or 43201 refused.
constexpr int kDefaultChannelTimeout = 120;
constexpr uint16_t kDeviceStatus = 7;
constexpr uint64_t kDeviceResult = 0xABCDEF0123ULL;
constexpr int kMaxDma = 524288;

// A port inside the accepted range of 1024 to 65535.
constexpr int kDefaultPort = 17531;

// Values UseConfig writes into zok_user.conf. ipList stays empty unless set, so by default no
// device exists at start-up.
struct HostConf {
    int channelTimeout = kDefaultChannelTimeout;
    int port = kDefaultPort;
    int tlsSwitch = 0;
    std::string ipList;
};

HostConf Conf(int channelTimeout, int port = kDefaultPort, int tlsSwitch = 0)
{
    HostConf conf;
    conf.channelTimeout = channelTimeout;
    conf.port = port;
    conf.tlsSwitch = tlsSwitch;
    return conf;
}

// Points the child's configuration and logs at the folder.
void UseConfig(const ZokTest::TempDir& dir, const HostConf& conf)
{
    // The JSON is built by concatenation and ipList goes into a quoted string as it stands, so it
    // must not hold quotes or backslashes.
    dir.Write("zok_user.conf", "{\"channel_timeout\": " + std::to_string(conf.channelTimeout) +
                                   ", \"communication_port\": " + std::to_string(conf.port) +
                                   ", \"host_tls_switch\": " + std::to_string(conf.tlsSwitch) +
                                   ", \"offload_iplist\": \"" + conf.ipList + "\"}");
    setenv("ZOK_CONFIG_PATH", dir.Path().c_str(), 1);
    // The DEBUG level gets the counted lines into service.log whatever their level.
    setenv("ZOK_LOG_LEVEL", "DEBUG", 1);
}

// Record is the callback only when a Completion is given. This lets a case send on channel 0 with
// no callback at all, which the link refuses.
ZokLinkDataCtx Request(void* host, int len, Completion* completion, uint64_t deviceAddr = 0)
{
    ZokLinkDataCtx ctx;
    ctx.hostVAddr = reinterpret_cast<uintptr_t>(host);
    ctx.deviceVAddr = deviceAddr;
    ctx.len = len;
    ctx.callback = completion != nullptr ? Record : nullptr;
    ctx.ctx = completion;
    return ctx;
}

// The caller must make sure the request holds at least a full head;
// ControlMessageCarriesTheDaemonsAnswer checks the size before reading past it.
const ZokTest::LinkReqHead* Head(const std::vector<uint8_t>& request)
{
    return reinterpret_cast<const ZokTest::LinkReqHead*>(request.data());
}

class LinkHostIfTest : public testing::Test {
protected:
    // Only meaningful after the child has ended and written its log into the fixture's folder.
    std::string Log() { return ZokTest::ReadFile(dir.File("service.log")); }

    // Runs body in a fresh child configured from conf in `where`; returns the child's service log.
    static std::string RunWith(const ZokTest::TempDir& where, const HostConf& conf,
                               const std::function<void(ChildChecks&)>& body)
    {
        // UseConfig runs inside the child, so setenv and the written configuration affect only
        // that case's process.
        EXPECT_EQ(ZokTest::RunIsolated([&](ChildChecks& check) {
                      UseConfig(where, conf);
                      body(check);
                  }),
                  "");
        return ZokTest::ReadFile(where.File("service.log"));
    }

    ZokTest::TempDir dir;
};

// Each case misses an accepted range by one: timeouts 0 and 43201, ports 1023 and 65536, and TLS
// switch 2.
TEST_F(LinkHostIfTest, ConfigurationErrorsFailStartUp)
{
    struct Case {
        HostConf conf;
        std::string message;
    };
    std::vector<Case> cases = {
        {Conf(0), "HOST_CONFIG_CHANNEL_TIME_OUT parameter config error. val=0"},
        {Conf(43201), "HOST_CONFIG_CHANNEL_TIME_OUT parameter config error. val=43201"},
        {Conf(kDefaultChannelTimeout, 1023), "[LINK]Host communication port parameter config error"},
        {Conf(kDefaultChannelTimeout, 65536), "[LINK]Host communication port parameter config error"},
        {Conf(kDefaultChannelTimeout, kDefaultPort, 2), "[LINK]HOST_CONFIG_TLS_SWITCH parameter config error. val=2"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh folder per case keeps each log to a single child's lines.
        ZokTest::TempDir caseDir;
        // Set so that a successful start would add a device; the zero count of "Add new device OK"
        // shows none was added.
        c.conf.ipList = "127.0.0.1";
        std::string log = RunWith(caseDir, c.conf, [&](ChildChecks& check) {
            check.Eq(ZokLinkHostInit(), -1, "init");
            // A failed start is not repeated.
            check.Eq(ZokLinkGetDeviceNum(), -1, "device number");
            check.Eq(ZokLinkAddDevice("127.0.0.2"), -1, "add device");
            ZokDeviceInfoTy info;
            check.Eq(ZokLinkGetDeviceInfo(0, info), -1, "device info");
            check.Eq(ZokLinkDelDevice(0), -1, "delete device");
            check.Eq(LinkDeviceManager::GetDeviceManager().GetDeviceNum(), 0, "devices added");
        });
        // The configuration error appears once while the init failure line appears five times,
        // once per call. The configuration is read a single time and each later call reports the
        // stored failure.
        ZokTest::ExpectLogCounts(log, {
            {c.message, 1},
            {"[LINK]Host Init failed. ret=0 g_hostInitFlag=0", 5},
            {"[LINK]Add new device OK", 0},
        });
    }
}

// The edge values 1, 43200, 1024 and 65535 all start the link. The second ZokLinkHostInit also
// returns 0, and the manager's init line appears only once, so start-up runs once.
TEST_F(LinkHostIfTest, BoundaryValuesStartTheLink)
{
    std::vector<HostConf> cases = {Conf(1), Conf(43200), Conf(kDefaultChannelTimeout, 1024),
                                   Conf(kDefaultChannelTimeout, 65535)};
    for (const auto& conf : cases) {
        SCOPED_TRACE(std::to_string(conf.channelTimeout) + " " + std::to_string(conf.port));
        ZokTest::TempDir caseDir;
        std::string log = RunWith(caseDir, conf, [&](ChildChecks& check) {
            check.Eq(ZokLinkHostInit(), 0, "init");
            check.Eq(ZokLinkHostInit(), 0, "second init");
            check.Eq(ZokLinkGetDeviceNum(), 0, "device number");
        });
        ZokTest::ExpectLogCounts(log, {
            {"[LINK]HOST_CONFIG_TLS_SWITCH is off", 1},
            {"[LINK]Init device number:0", 1},
            {"[LINK]Device manager init OK.", 1},
        });
    }
}

TEST_F(LinkHostIfTest, IpListYieldsOneDevicePerValidAddress)
{
    HostConf conf;
    conf.ipList = ",127.0.0.1,,127.0.0.2, 127.0.0.3,127.0.1,127.0.0.1,";
    std::string log = RunWith(dir, conf, [&](ChildChecks& check) {
        check.Eq(ZokLinkGetDeviceNum(), 2, "device number");
        ZokDeviceInfoTy info;
        // Set beforehand to show that ZokLinkGetDeviceInfo leaves name as it was and fills ip,
        // type and attr.
        info.name = "kept";
        check.Eq(ZokLinkGetDeviceInfo(0, info), 0, "info 0");
        check.Eq(info.ip, std::string("127.0.0.1"), "ip 0");
        check.Eq(info.type, 1u, "type");
        check.Eq(info.attr, 1u, "attr");
        check.Eq(info.name, std::string("kept"), "name");
        check.Eq(ZokLinkGetDeviceInfo(1, info), 0, "info 1");
        check.Eq(info.ip, std::string("127.0.0.2"), "ip 1");
        // Id 2 was never given out, so the lookup is refused with -3.
        check.Eq(ZokLinkGetDeviceInfo(2, info), -3, "info 2");
    });
    ZokTest::ExpectLogCounts(log, {
        {"[LINK]HOST_CONFIG_OFFLOAD_IPLIST config error, fail to add device.", 2},
        {"[LINK]device already exsits. ip=127.0.0.1 deviceId=0 ", 1},
        {"[LINK]Init device number:2", 1},
    });
}

// Send, read, write and register do not start the link, so device 0 does not exist yet and each
// returns -3. ZokLinkGetDeviceNum does start it and adds the configured address.
TEST_F(LinkHostIfTest, CallsBeforeStartUpFindNoDevice)
{
    HostConf conf;
    conf.ipList = "127.0.0.1";
    RunWith(dir, conf, [&](ChildChecks& check) {
        Completion completion;
        char message[8] = "hello";
        char block[8] = {0};
        auto send = Request(message, sizeof(message), &completion);
        auto dma = Request(block, sizeof(block), &completion, 0x1000);
        check.Eq(ZokLinkSend(0, 0, send), -3, "send");
        check.Eq(ZokLinkRead(0, 0, dma), -3, "read");
        check.Eq(ZokLinkWrite(0, 0, dma), -3, "write");
        check.Eq(ZokLinkRegisterCallBack(0, 1, Record, &completion), -3, "register");
        // A start-running function starts the link and adds the configured device.
        check.Eq(ZokLinkGetDeviceNum(), 1, "device number");
        check.Eq(completion.calls.load(), 0, "callbacks");
    });
}

// Each case is one step outside a limit or lacks a needed value. Channel-0 sends take 1 to 256
// bytes. Device ids run 0 to 400 with only 0 present, and channels stop below 401. Device 0 has no
// data channel for registration. peer.Requests() staying 0 shows every check happens before any
// socket traffic.
TEST_F(LinkHostIfTest, ArgumentChecksRefuseWithoutTouchingTheNetwork)
{
    EXPECT_EQ(ZokTest::RunIsolated([&](ChildChecks& check) {
                  ControlPeer peer([](ZokTest::PeerConn&, const std::vector<uint8_t>&) { return true; });
                  HostConf conf;
                  conf.port = peer.Port();
                  conf.ipList = "127.0.0.1";
                  UseConfig(dir, conf);
                  check.Eq(ZokLinkHostInit(), 0, "init");
                  Completion completion;
                  std::vector<uint8_t> host(kMaxDma + 1, 1);
                  struct Case {
                      const char* name;
                      std::function<int()> call;
                  };
                  auto send = [&](int device, int channel, int len, bool withCallback, void* addr) {
                      auto ctx = Request(addr, len, withCallback ? &completion : nullptr);
                      return ZokLinkSend(device, channel, ctx);
                  };
                  auto dma = [&](bool read, int len, uint64_t devAddr, void* addr) {
                      auto ctx = Request(addr, len, &completion, devAddr);
                      return read ? ZokLinkRead(0, 0, ctx) : ZokLinkWrite(0, 0, ctx);
                  };
                  std::vector<Case> cases = {
                      {"send len 0", [&] { return send(0, 0, 0, true, host.data()); }},
                      {"send len 257", [&] { return send(0, 0, 257, true, host.data()); }},
                      {"send without bytes", [&] { return send(0, 0, 8, true, nullptr); }},
                      {"send channel 0 without callback", [&] { return send(0, 0, 8, false, host.data()); }},
                      {"send to device -1", [&] { return send(-1, 0, 8, true, host.data()); }},
                      {"send to device 1", [&] { return send(1, 0, 8, true, host.data()); }},
                      {"send to device 401", [&] { return send(401, 0, 8, true, host.data()); }},
                      {"send on channel 401", [&] { return send(0, 401, 8, true, host.data()); }},
                      {"send on channel -1", [&] { return send(0, -1, 8, true, host.data()); }},
                      {"read len 0", [&] { return dma(true, 0, 0x1000, host.data()); }},
                      {"read len 524289", [&] { return dma(true, kMaxDma + 1, 0x1000, host.data()); }},
                      {"write len 524289", [&] { return dma(false, kMaxDma + 1, 0x1000, host.data()); }},
                      {"read without device address", [&] { return dma(true, 8, 0, host.data()); }},
                      {"write without host address", [&] { return dma(false, 8, 0x1000, nullptr); }},
                      {"register without ctx", [&] { return ZokLinkRegisterCallBack(0, 1, Record, nullptr); }},
                      {"register without callback", [&] { return ZokLinkRegisterCallBack(0, 1, nullptr, &completion); }},
                      {"register on channel without data channel",
                       [&] { return ZokLinkRegisterCallBack(0, 1, Record, &completion); }},
                  };
                  for (const auto& c : cases) {
                      check.Eq(c.call(), -3, c.name);
                  }
                  check.Eq(peer.Requests(), 0, "requests reaching the daemon");
                  check.Eq(completion.calls.load(), 0, "callbacks");
              }),
              "");
    std::string log = Log();
    // Not every refusal logs. Device 401 logs both the send line and the id check. The 524289-byte
    // read and write share one line, hence the count of 2.
    ZokTest::ExpectLogCounts(log, {
        {"[LINK]Link send failed, param is abnormal. deviceId=0 channelId=0 len=0 ", 1},
        {"[LINK]Link send failed, param is abnormal. deviceId=0 channelId=0 len=257 ", 1},
        {"[LINK]Link send failed, param is abnormal. daemon channel callback is nullptr. deviceId=0 ", 1},
        {"[LINK]Link send failed, deviceId is abnormal. deviceId=401 channelId=0", 1},
        {"[LINK]Check device id failed. deviceId=401 , listCapacity=401", 1},
        {"[LINK]DataSend channel id error, channelId=401 ", 1},
        {"[LINK]Link Write/Read failed, param is abnormal. deviceId=0 len=524289 ", 2},
    });
}

TEST_F(LinkHostIfTest, ControlMessageCarriesTheDaemonsAnswer)
{
    EXPECT_EQ(ZokTest::RunIsolated([&](ChildChecks& check) {
                  std::vector<uint8_t> seen;
                  ControlPeer peer([&seen](ZokTest::PeerConn& conn, const std::vector<uint8_t>& request) {
                      seen = request;
                      auto answer = ZokTest::StatusAnswer(Head(request)->Context(), kDeviceStatus, kDeviceResult);
                      conn.Send(answer);
                      return true;
                  });
                  HostConf conf;
                  conf.port = peer.Port();
                  UseConfig(dir, conf);
                  // With no iplist, adding a device starts the link, and the first address gets id
                  // 0.
                  int device = ZokLinkAddDevice("127.0.0.1");
                  check.Eq(device, 0, "device");
                  Completion completion;
                  std::vector<uint8_t> message(256, 0x5A);
                  // The largest message first: a later frame may get the block it left.
                  auto ctx = Request(message.data(), 256, &completion);
                  check.Eq(ZokLinkSend(device, 0, ctx), 0, "send 256");
                  check.Eq(completion.calls.load(), 1, "callbacks after 256");
                  // Only the length changes; the same 0x5A buffer and Completion are reused.
                  ctx.len = 3;
                  check.Eq(ZokLinkSend(device, 0, ctx), 0, "send");
                  check.Eq(completion.calls.load(), 2, "callbacks");
                  check.Eq(completion.status, kDeviceStatus, "status");
                  check.Eq(completion.result, kDeviceResult, "result");
                  // The frame: a Pio head with flag 0, the three bytes, the rest zero.
                  check.Eq(seen.size(), 16u + 256u, "frame size");
                  // Guards the head and payload reads against a short frame.
                  if (seen.size() == 272u) {
                      check.Eq(int(Head(seen)->OpCode()), 1, "op code");
                      check.Eq(int(Head(seen)->Flag()), 0, "flag");
                      std::vector<uint8_t> payload(seen.begin() + 16, seen.end());
                      std::vector<uint8_t> want(256, 0);
                      std::fill(want.begin(), want.begin() + 3, 0x5A);
                      check.True(payload == want, "payload: message then zeros");
                  }
              }),
              "");
}

// At the largest length: the read answer's kMaxDma bytes of 0x33 must land in the host buffer. The
// write frame must be 16 head bytes plus a 24-byte descriptor plus 524288 data bytes, 524328 in
// all.
TEST_F(LinkHostIfTest, LargestReadAndWriteOnChannelZero)
{
    EXPECT_EQ(ZokTest::RunIsolated([&](ChildChecks& check) {
                  std::vector<uint8_t> written;
                  ControlPeer peer([&written](ZokTest::PeerConn& conn, const std::vector<uint8_t>& request) {
                      const auto* head = Head(request);
                      std::vector<uint8_t> answer;
                      // The peer tells the two operations apart by op code. Reads are answered
                      // with data of the length the descriptor asks for; anything else is kept as
                      // the write frame and answered empty.
                      if (head->OpCode() == Zok::Offload::Socket::DmaRead) {
                          answer = ZokTest::DataAnswer(head->Context(),
                                                       std::vector<uint8_t>(head->Dma()->Length(), 0x33));
                      } else {
                          written = request;
                          answer = ZokTest::DataAnswer(head->Context(), {});
                      }
                      conn.Send(answer);
                      return true;
                  });
                  HostConf conf;
                  conf.port = peer.Port();
                  conf.ipList = "127.0.0.1";
                  UseConfig(dir, conf);
                  check.Eq(ZokLinkHostInit(), 0, "init");
                  Completion completion;
                  std::vector<uint8_t> host(kMaxDma, 0);
                  // The same context serves both calls, so both carry device address 0x7000.
                  auto ctx = Request(host.data(), kMaxDma, &completion, 0x7000);
                  check.Eq(ZokLinkRead(0, 0, ctx), 0, "read");
                  check.Eq(completion.status, 0, "read status");
                  check.True(host == std::vector<uint8_t>(kMaxDma, 0x33), "read bytes delivered");
                  // Refilled with a value unlike the read bytes so the written data can be told
                  // apart.
                  std::fill(host.begin(), host.end(), 0x44);
                  check.Eq(ZokLinkWrite(0, 0, ctx), 0, "write");
                  check.Eq(completion.calls.load(), 2, "callbacks");
                  check.Eq(written.size(), size_t(16 + 24 + kMaxDma), "write frame size");
                  if (written.size() == size_t(16 + 24 + kMaxDma)) {
                      const auto* desc = Head(written)->Dma();
                      check.Eq(desc->Length(), uint32_t(kMaxDma), "descriptor length");
                      check.Eq(desc->Count(), uint32_t(kMaxDma), "descriptor count");
                      check.Eq(desc->DevAddr(), uint64_t(0x7000), "device address");
                      // Data starts at offset 40, the 16-byte head plus the 24-byte descriptor.
                      check.True(std::vector<uint8_t>(written.begin() + 40, written.end()) == host, "written bytes");
                  }
              }),
              "");
}

// Nothing listens on the closed port. The log shows four connection attempts before the daemon
// channel gives up, and the failure comes back as -5 from the send with no callback.
TEST_F(LinkHostIfTest, UnreachableDeviceFailsAfterTheAttempts)
{
    EXPECT_EQ(ZokTest::RunIsolated([&](ChildChecks& check) {
                  ZokTest::ClosedPort closed;
                  HostConf conf;
                  conf.port = closed.Port();
                  conf.ipList = "127.0.0.1";
                  UseConfig(dir, conf);
                  check.Eq(ZokLinkHostInit(), 0, "init");
                  Completion completion;
                  char message[4] = "abc";
                  auto ctx = Request(message, sizeof(message), &completion);
                  check.Eq(ZokLinkSend(0, 0, ctx), -5, "send");
                  check.Eq(completion.calls.load(), 0, "callbacks");
              }),
              "");
    std::string log = Log();
    ZokTest::ExpectLogCounts(log, {
        {"[LINK]connect failed. ip=127.0.0.1", 4},
        {"[LINK]daemon channel Start failed. ctx=", 1},
    });
}

TEST_F(LinkHostIfTest, SilentDaemonGivesTheTimeOutFailure)
{
    EXPECT_EQ(ZokTest::RunIsolated([&](ChildChecks& check) {
                  // Returns false and sends nothing, so no answer ever arrives.
                  ControlPeer peer([](ZokTest::PeerConn&, const std::vector<uint8_t>&) { return false; });
                  HostConf conf;
                  conf.port = peer.Port();
                  conf.ipList = "127.0.0.1";
                  UseConfig(dir, conf);
                  check.Eq(ZokLinkHostInit(), 0, "init");
                  // Device 0 exists because the iplist added it at init. The answer wait is cut to
                  // 200 ms so the timeout path is reached quickly.
                  LinkDeviceManager::GetDeviceManager().GetDevice(0)->GetDaemonChannel()->SetRecvTimeout(
                      std::chrono::milliseconds(200));
                  Completion completion;
                  char message[4] = "abc";
                  auto ctx = Request(message, sizeof(message), &completion);
                  // The link completed the request itself: the failure comes through the callback.
                  check.Eq(ZokLinkSend(0, 0, ctx), 0, "send");
                  check.Eq(completion.calls.load(), 1, "callbacks");
                  check.Eq(completion.status, 0xFFFF, "status");
                  check.Eq(completion.result, 0ul, "result");
              }),
              "");
    EXPECT_EQ(ZokTest::Count(Log(), "[LINK]Daemon SendRecv time out. socketFd="), 1u);
}

TEST_F(LinkHostIfTest, DeviceTableAddsOnceAndReusesIds)
{
    std::string log = RunWith(dir, HostConf{}, [&](ChildChecks& check) {
        check.Eq(ZokLinkAddDevice("127.0.0.1"), 0, "first");
        check.Eq(ZokLinkAddDevice("127.0.0.1"), 0, "same address again");
        check.Eq(ZokLinkAddDevice("127.0.0.2"), 1, "second");
        check.Eq(ZokLinkAddDevice("127.0.0"), -3, "three parts");
        check.Eq(ZokLinkAddDevice("::1"), -3, "IPv6");
        check.Eq(ZokLinkGetDeviceNum(), 2, "count");
        check.Eq(ZokLinkDelDevice(0), 0, "delete 0");
        // Id 0 is within range but empty, so it logs the invalid-id line rather than the range
        // check that -1 and 401 fail.
        check.Eq(ZokLinkDelDevice(0), -3, "delete 0 again");
        check.Eq(ZokLinkDelDevice(-1), -3, "delete -1");
        check.Eq(ZokLinkDelDevice(401), -3, "delete 401");
        ZokDeviceInfoTy info;
        check.Eq(ZokLinkGetDeviceInfo(0, info), -3, "info of deleted");
        check.Eq(ZokLinkGetDeviceNum(), 1, "count after delete");
        check.Eq(ZokLinkAddDevice("127.0.0.3"), 0, "lowest free id reused");
        check.Eq(ZokLinkGetDeviceInfo(0, info), 0, "info of reused");
        check.Eq(info.ip, std::string("127.0.0.3"), "reused id's address");
        check.Eq(ZokLinkAddDevice("127.0.0.1"), 2, "deleted address is new again");
        check.Eq(ZokLinkGetDeviceNum(), 3, "final count");
    });
    ZokTest::ExpectLogCounts(log, {
        {"[LINK]Check device id failed. deviceId=-1 , listCapacity=401", 1},
        {"[LINK]Del device failed, invalid deviceId=0 ", 1},
        {"[LINK]Add device inet_pton error, ip is illegal.", 2},
    });
}

TEST_F(LinkHostIfTest, ConcurrentAddsOfOneAddressMakeOneDevice)
{
    RunWith(dir, HostConf{}, [&](ChildChecks& check) {
        check.Eq(ZokLinkHostInit(), 0, "init");
        constexpr int kThreads = 8;
        constexpr int kRounds = 5;
        for (int round = 0; round < kRounds; ++round) {
            std::string ip = "127.0.1." + std::to_string(round + 1);
            // -9 cannot be a device id or an error code returned here, so an untouched slot shows
            // up.
            std::vector<int> ids(kThreads, -9);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                // Each thread writes only its own slot, and the joins come before any slot is
                // read.
                threads.emplace_back([&ids, &ip, i] { ids[i] = ZokLinkAddDevice(ip); });
            }
            for (auto& t : threads) {
                t.join();
            }
            for (int i = 0; i < kThreads; ++i) {
                check.Eq(ids[i], round, ip + " thread " + std::to_string(i));
            }
        }
        check.Eq(ZokLinkGetDeviceNum(), kRounds, "devices");
    });
}

}  // namespace
