// The LoadImage operation driven directly: the 2411 / 2412 handshake with
// bulk writes through a real link channel, the wait before a further buffer
// (on a test clock), the application-list checks for jars, the disk-space
// check and the clean message to the daemon.
#include <jni.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_test_link.h"
#include "fake_clock.h"
#include "image_for_c.h"
#include "image_test_link.h"
#include "image_test_util.h"
#include "offload_op_load_image.h"
#include "offload_test_log.h"
#include "temp_dir.h"
#include "zok_app_info_manager.h"
#include "zok_common_ipc.h"
#include "zok_common_user_manager.h"

// A child that started a JVM ends with it; what the JVM keeps is not ours.
extern "C" const char* __lsan_default_suppressions()
{
    // Leak-sanitizer suppressions, one per line, covering leaks reported inside the two JVM
    // libraries.
    return "leak:libjvm.so\nleak:libjava.so\n";
}

namespace {

using namespace Zok::Offload::Device;
using Zok::Offload::kImageInfoCImage;
using Zok::Offload::kImageInfoJar;
using ImageTest::DigestName;
using ImageTest::FileBytes;
using ImageTest::ImageHost;
using ImageTest::InfoFor;
using ImageTest::Text;
using OffloadTest::TestLog;

// The executor's tag in these tests, and its application.
constexpr int32_t kTag = 7;
// The name App gives every listed application. The replacement test expects it to survive a jar
// update.
constexpr const char* kAppName = "imageapp";
// Free bytes the test's disk reports unless a test says otherwise.
constexpr uint64_t kPlentyOfRoom = 1ULL << 40;

// Serialises the applications as a JSON array with one object per app. The unreadable-list case
// writes broken JSON by hand instead.
std::string AppList(const std::vector<Zok::ApplicationInfo>& apps)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& app : apps) {
        list.push_back({{"app_name", app.app_name}, {"jar_name", app.jar_name}, {"jar_md", app.jar_md},
                        {"service_tag", app.service_tag}, {"cpu_num", app.cpu_num}, {"mem_num", app.mem_num},
                        {"jar_size", app.jar_size}});
    }
    return list.dump();
}

// An application under kTag with a recorded jar digest and size. With the defaults, no jar is
// recorded, which the tests treat as a new application.
Zok::ApplicationInfo App(const std::string& jarMd = "", int32_t jarSize = 0)
{
    Zok::ApplicationInfo app;
    app.service_tag = kTag;
    app.app_name = kAppName;
    app.jar_md = jarMd;
    app.jar_size = jarSize;
    return app;
}

// The application list of the test link's configuration folder; the manager
// resolves its files once per process.
void WriteAppList(const std::string& text)
{
    // Writes the lock file and the list into the link's configuration folder, then calls Init so
    // the manager reads the new text. Test cases call this again to swap lists.
    const ZokTest::TempDir& dir = DeviceTest::TestLink::Get().Dir();
    dir.Write(".info.lock", "");
    dir.Write("zok_executor_list.info", text);
    Zok::AppInfoManager::GetInstance().Init();
}

// The daemon's end of this executor's IPC channel, in the folder layout the
// channel paths assume (daemon and executor two levels apart).
class DaemonIpc {
public:
    // The daemon's end is created inside root/daemon and the executor's end inside root/apps/app.
    // The working directory is changed only while each end is made, and both are keyed by the
    // current user and kTag.
    explicit DaemonIpc(const ZokTest::TempDir& root)
    {
        Zok::ZokCommonIPCInit();
        std::string user = Zok::Common::User::ZokCommonUserGetCurUser();
        {
            ZokTest::ScopedChdir daemonDir(root.MakeDir("daemon"));
            daemonId = Zok::ZokCommonIPCCreate(user, kTag);
        }
        ZokTest::ScopedChdir executorDir(root.MakeDir("apps/app"));
        executorId = Zok::ZokCommonIPCGet(user, kTag);
    }
    ~DaemonIpc()
    {
        Zok::ZokCommonIPCEnd(executorId);
        Zok::ZokCommonIPCEnd(daemonId);
    }
    bool Ready() const { return daemonId >= 0 && executorId >= 0; }
    int ExecutorId() const { return executorId; }
    // True when a clean message from the executor waits.
    bool CleanReceived()
    {
        Zok::ExecutorOffloadMsg message;
        // Counts a message only when a whole frame arrives and its status is CLEAN.
        return Zok::ZokCommonIPCRecv(daemonId, Zok::EXECUTOR_OFFLOAD_MSG, message, Zok::IPC_FRAME_SIZE) ==
                   Zok::IPC_FRAME_SIZE &&
               message.status == Zok::CLEAN;
    }

private:
    int daemonId = -1;
    int executorId = -1;
};

class LoadImageBase : public ::testing::Test {
protected:
    // Resets the globals the operation reads. The IPC id becomes -1, which the clean-message path
    // reports as an error, and the list holds one application under kTag with no jar.
    void SetUp() override
    {
        ASSERT_TRUE(host.Ready());
        ASSERT_FALSE(entrySo.empty());
        ASSERT_FALSE(jar.empty());
        g_executorTag = kTag;
        g_executorIpcId = -1;
        WriteAppList(AppList({App()}));
    }

    // One LoadImage as the queue thread runs it: the status, the answer's value in result.
    ZokOffloadStatus Load(uint64_t& result)
    {
        // Each call builds a fresh executor over the same data and images, so anything kept
        // between calls lives in images. The fake clock and the disk callback stand in for real
        // waiting and the real free-space query.
        LoadImageEnv env;
        env.clock = &clock;
        env.freeDiskSpace = [this](uint64_t& bytes) {
            bytes = freeBytes;
            return diskError;
        };
        OffloadOpLoadImageExec exec(&data, &images, env);
        ZokOffloadStatus status = exec.Run();
        if (status != ZOK_SUCCESS) {
            // On failure the executor prints the records it was given; one test looks for that C
            // record line.
            exec.PrintOpInfo();
        }
        // Cleared first, so a GetResult that writes nothing leaves 0 instead of the caller's 77.
        result = 0;
        exec.GetResult(result);
        return status;
    }

    void Announce(uint32_t index, const std::vector<uint8_t>& bytes, const char* name = "")
    {
        // Size and digest come from bytes. The name is copied with strcpy, so it must fit the
        // record's field.
        data.images[index] = InfoFor(bytes);
        std::strcpy(data.images[index].name, name);
    }

    std::string Log() const { return TestLog::Get().Since(mark); }

    // The first member, so it is initialised before any other member reads a file, and Log covers
    // the whole test.
    const size_t mark = TestLog::Get().Mark();
    // Started before the test moves into its folder, so the move is undone after it.
    ImageHost& host = ImageHost::Get();
    ZokTest::TempDir work;
    ZokTest::ScopedChdir inWork{work.Path()};
    const std::vector<uint8_t> entrySo = FileBytes(IMAGE_TEST_ENTRY_SO);
    const std::vector<uint8_t> jar = FileBytes(IMAGE_TEST_PROBE_JAR);
    ZokTest::FakeClock clock;
    // What the disk callback reports as free; tests lower it to push the jar checks into refusal.
    uint64_t freeBytes = kPlentyOfRoom;
    // What asking for the free space fails with; 0 for an answer.
    int diskError = 0;
    Zok::Offload::LoadImageData data{};
    // Holds what the loads leave behind, carrying the C and java images and the accepted flag from
    // one Load call to the next.
    ImageInfoTy images;
};

using LoadImage = LoadImageBase;

TEST_F(LoadImage, CImageOfSizeBelowOneIsRefusedEvenWithAJar)
{
    // Sizes 0 and 0x80000000 (negative as a signed 32-bit value) both fail at the C step before
    // any jar is considered. Both slots stay empty, and the failure is logged once per size, twice
    // in all.
    for (uint32_t size : {0U, 0x80000000U}) {
        Announce(kImageInfoJar, jar);
        data.images[kImageInfoCImage].size = size;
        uint64_t result = 77;
        EXPECT_EQ(Load(result), ZOK_ERROR_IMAGE_LOAD) << size;
        EXPECT_EQ(result, 0U);
        EXPECT_EQ(images.cImage, nullptr);
        EXPECT_EQ(images.javaImage, nullptr) << "the jar is not looked at";
    }
    EXPECT_EQ(TestLog::Count(Log(), "load c image failed!"), 2U);
}

TEST_F(LoadImage, InstalledCImageAnswersLoadedAtOnce)
{
    Zok::Offload::Device::LoadImageInfo record{};
    record.size = 1;
    auto library = std::make_unique<ImageForcLib>(record);
    library->SetPath(IMAGE_TEST_ENTRY_SO);
    ASSERT_EQ(library->Load(), ZOK_SUCCESS);
    // With a loaded library already in the C slot, the announced record is not used: Load answers
    // success with 0 and opens no buffer.
    library->SetLoaded();
    images.cImage = std::move(library);

    Announce(kImageInfoCImage, {1, 2, 3});
    uint64_t result = 77;
    EXPECT_EQ(Load(result), ZOK_SUCCESS);
    EXPECT_EQ(result, 0U);
    EXPECT_NE(Log().find("load c image success"), std::string::npos);
}

TEST_F(LoadImage, CImageTravelsThroughTheReceiveBufferAndIsSavedUnderItsDigest)
{
    // The first Load finds no file and returns ZOK_LOAD_IMAGE_SEND_C with a buffer address as its
    // result. After the host fills that buffer, the second Load saves the bytes under './' plus
    // the digest, ignoring the host's name, and loads them.
    Announce(kImageInfoCImage, entrySo, "../../host-name.so");
    uint64_t address = 0;
    ASSERT_EQ(Load(address), ZOK_LOAD_IMAGE_SEND_C);
    ASSERT_NE(address, 0U);
    EXPECT_NE(Log().find("c image not exist"), std::string::npos);
    ASSERT_EQ(host.Write(address, entrySo), 0);

    uint64_t result = 77;
    EXPECT_EQ(Load(result), ZOK_SUCCESS);
    EXPECT_EQ(result, 0U);
    EXPECT_EQ(FileBytes("./" + DigestName(entrySo)), entrySo);
    ASSERT_NE(images.cImage, nullptr);
    EXPECT_NE(images.cImage->GetFunc("ImageTestEntry"), nullptr);
    // The clock reads what a new FakeClock reads, so no retry wait was taken.
    EXPECT_EQ(clock.Now().time_since_epoch(), ZokTest::FakeClock().Now().time_since_epoch()) << "no wait";
}

TEST_F(LoadImage, WrongBytesAreAskedForAgainAfterTheWaitUntilEightBuffers)
{
    Announce(kImageInfoCImage, entrySo);
    std::vector<uint8_t> wrong(entrySo.size(), 0x5A);
    uint64_t address = 0;
    ASSERT_EQ(Load(address), ZOK_LOAD_IMAGE_SEND_C);
    std::vector<uint64_t> seen{address};
    // Each round the host writes wrong bytes into the latest buffer. The next Load waits
    // kLoadImageRetryWait on the fake clock and answers with an unseen buffer. The loop covers
    // buffers 2 through kImageMaxRecvBufs, and the Load after that gives up with
    // ZOK_ERROR_IMAGE_RETRIES and logs the C record's size, count and digest.
    for (int buffer = 2; buffer <= kImageMaxRecvBufs; ++buffer) {
        ASSERT_EQ(host.Write(address, wrong), 0);
        auto before = clock.Now();
        ASSERT_EQ(Load(address), ZOK_LOAD_IMAGE_SEND_C) << "buffer " << buffer;
        // The wait runs on the fake clock, so the difference is exactly the retry wait and no real
        // time passes.
        EXPECT_EQ(clock.Now() - before, kLoadImageRetryWait);
        EXPECT_EQ(std::find(seen.begin(), seen.end(), address), seen.end()) << "a fresh buffer";
        seen.push_back(address);
    }
    uint64_t result = 77;
    EXPECT_EQ(Load(result), ZOK_ERROR_IMAGE_RETRIES);
    EXPECT_EQ(result, 0U);
    std::string log = Log();
    EXPECT_NE(log.find("load c image too many retries"), std::string::npos);
    EXPECT_NE(log.find("Operation LoadImage some image not exist"), std::string::npos);
    EXPECT_NE(log.find("C image info: size[" + std::to_string(entrySo.size()) + "] num[0] md[" +
                       DigestName(entrySo) + "]"),
              std::string::npos);
}

TEST_F(LoadImage, PresentCFileLoadsWithoutATransfer)
{
    work.Write(DigestName(entrySo), Text(entrySo));
    Announce(kImageInfoCImage, entrySo);
    uint64_t result = 77;
    EXPECT_EQ(Load(result), ZOK_SUCCESS);
    EXPECT_EQ(result, 0U);
}

// The present file matches its digest, so each Load goes straight to the dynamic loader and fails
// there. Two loader messages from two calls show the bytes were not transferred again in between.
TEST_F(LoadImage, CImageThatCannotLoadIsRefusedEachTime)
{
    std::vector<uint8_t> unresolved = FileBytes(IMAGE_TEST_UNRESOLVED_SO);
    work.Write(DigestName(unresolved), Text(unresolved));
    Announce(kImageInfoCImage, unresolved);
    uint64_t result = 77;
    EXPECT_EQ(Load(result), ZOK_ERROR_IMAGE_LOAD);
    EXPECT_EQ(Load(result), ZOK_ERROR_IMAGE_LOAD);
    EXPECT_EQ(TestLog::Count(Log(), "Target library loading error: "), 2U) << "loaded again, not transferred";
}

// The C slot holds an installed library, as in every executor; the jar decides.
class JarLoad : public LoadImageBase {
protected:
    // A loaded library sits in the C slot and the C record is nonzero, so every Load passes the C
    // step and reaches the jar announced as probe.jar.
    void SetUp() override
    {
        LoadImageBase::SetUp();
        Zok::Offload::Device::LoadImageInfo record{};
        record.size = 1;
        images.cImage = std::make_unique<ImageForcLib>(record);
        images.cImage->SetLoaded();
        Announce(kImageInfoCImage, {1});
        Announce(kImageInfoJar, jar, "probe.jar");
    }
    std::string JarDigest() const { return DigestName(jar); }
};

TEST_F(JarLoad, ApplicationListDecidesWhetherTheJarIsTaken)
{
    // 64 characters, the length of a SHA-256 digest in hex, and different from the probe jar's
    // digest.
    const std::string otherDigest(64, 'b');
    const int32_t jarSize = static_cast<int32_t>(jar.size());
    struct Case {
        const char* name;
        std::string list;
        uint64_t freeBytes;
        int diskError;
        ZokOffloadStatus expected;
        const char* logLine;
        bool cleanSent;
    };
    // Free-space rules, traced: a new application needs the jar's size, so jarSize-1 is refused.
    // An update whose list records size 1 counts that 1, so jarSize-1 plus 1 reaches jarSize and
    // passes, while jarSize-2 fails. A recorded jar with the same digest needs no room at all,
    // even with 0 free. Only the new-application and unknown-disk refusals send a clean message to
    // the daemon.
    const Case cases[] = {
        {"list unreadable", "[{\"app_name\": 1}", kPlentyOfRoom, 0, ZOK_ERROR_APP_INFO_READ,
         "executor read zok_executor_list.info failed", false},
        {"tag not listed", AppList({}), kPlentyOfRoom, 0, ZOK_ERROR_APP_NOT_FOUND, "not find app info, tag=7",
         false},
        {"recorded jar needs no room", AppList({App(JarDigest(), jarSize)}), 0, 0, ZOK_LOAD_IMAGE_SEND_JAR,
         "jar jar image is the same", false},
        {"new application without room", AppList({App()}), static_cast<uint64_t>(jarSize) - 1, 0,
         ZOK_ERROR_APP_UPDATE, "not enough disk space to accept new app offload", true},
        {"update without room", AppList({App(otherDigest, 1)}), static_cast<uint64_t>(jarSize) - 2, 0,
         ZOK_ERROR_APP_UPDATE, "not enough disk space to update app jar", false},
        {"old jar's room counts", AppList({App(otherDigest, 1)}), static_cast<uint64_t>(jarSize) - 1, 0,
         ZOK_LOAD_IMAGE_SEND_JAR, "jar jar image is the same", false},
        {"disk unknown", AppList({App()}), kPlentyOfRoom, EIO, ZOK_ERROR_APP_UPDATE,
         "get disk info failed, error:", true},
    };
    for (const Case& c : cases) {
        // Each case gets its own IPC pair and starts with no java image and no accepted jar, so
        // one case's outcome cannot carry into the next.
        ZokTest::TempDir root;
        DaemonIpc daemon(root);
        ASSERT_TRUE(daemon.Ready());
        // The executor sends its clean message on this id; CleanReceived reads it on the daemon's
        // end.
        g_executorIpcId = daemon.ExecutorId();
        images.javaImage.reset();
        images.jarAccepted = false;
        WriteAppList(c.list);
        freeBytes = c.freeBytes;
        diskError = c.diskError;

        size_t before = TestLog::Get().Mark();
        uint64_t result = 77;
        EXPECT_EQ(Load(result), c.expected) << c.name;
        // Acceptance shows in three places at once: a nonzero buffer address, a java image in its
        // slot and the accepted flag.
        bool accepted = c.expected == ZOK_LOAD_IMAGE_SEND_JAR;
        EXPECT_EQ(result != 0, accepted) << c.name;
        EXPECT_EQ(images.javaImage != nullptr, accepted) << c.name;
        EXPECT_EQ(images.jarAccepted, accepted) << c.name;
        EXPECT_NE(TestLog::Get().Since(before).find(c.logLine), std::string::npos) << c.name;
        EXPECT_EQ(daemon.CleanReceived(), c.cleanSent) << c.name;
    }
}

TEST_F(JarLoad, NewJarReplacesTheOldOneInTheListAndOnDisk)
{
    const std::string oldDigest(64, 'c');
    work.Write(oldDigest, "old jar");
    WriteAppList(AppList({App(oldDigest, 7)}));
    uint64_t address = 0;
    ASSERT_EQ(Load(address), ZOK_LOAD_IMAGE_SEND_JAR);
    EXPECT_NE(address, 0U);

    struct stat info {};
    EXPECT_NE(stat(oldDigest.c_str(), &info), 0) << "the old jar's file is gone";
    ASSERT_EQ(Zok::AppInfoManager::GetInstance().ReadAppInfo(), 0);
    Zok::ApplicationInfo app = Zok::AppInfoManager::GetInstance().GetAppInfoByTag(kTag);
    EXPECT_EQ(app.jar_md, JarDigest());
    EXPECT_EQ(app.jar_name, "probe.jar");
    EXPECT_EQ(app.jar_size, static_cast<int32_t>(jar.size()));
    EXPECT_EQ(app.app_name, kAppName);
}

TEST_F(JarLoad, RecordedJarThatIsNoDigestNameIsNeverDeleted)
{
    // From work/sub, the recorded '../victim' resolves to work/victim. The jar is still taken, and
    // that file must keep its text.
    ZokTest::ScopedChdir inSub(work.MakeDir("sub"));
    work.Write("victim", "not a jar");
    WriteAppList(AppList({App("../victim", 9)}));
    uint64_t address = 0;
    EXPECT_EQ(Load(address), ZOK_LOAD_IMAGE_SEND_JAR);
    EXPECT_EQ(ZokTest::ReadFile(work.File("victim")), "not a jar");
}

TEST_F(JarLoad, AnotherJarAfterOneWasAcceptedIsRefusedTheSameOneIsNot)
{
    // Once a jar is accepted, announcing different bytes is refused with ZOK_ERROR_APP_WORKING,
    // while announcing the same jar again continues its handshake.
    uint64_t address = 0;
    ASSERT_EQ(Load(address), ZOK_LOAD_IMAGE_SEND_JAR);
    std::vector<uint8_t> otherJar = jar;
    otherJar.push_back(0);
    Announce(kImageInfoJar, otherJar, "other.jar");
    uint64_t result = 77;
    EXPECT_EQ(Load(result), ZOK_ERROR_APP_WORKING);
    EXPECT_NE(Log().find("app is working, can update app jar"), std::string::npos);
    EXPECT_NE(Log().find("load java image failed, res=2416"), std::string::npos);

    Announce(kImageInfoJar, jar, "probe.jar");
    EXPECT_EQ(Load(result), ZOK_LOAD_IMAGE_SEND_JAR) << "the first jar's handshake goes on";
}

TEST_F(JarLoad, WrongJarBytesAreAskedForAgainAfterTheWait)
{
    uint64_t first = 0;
    ASSERT_EQ(Load(first), ZOK_LOAD_IMAGE_SEND_JAR);
    std::vector<uint8_t> wrong = jar;
    // Flipping the last byte breaks the digest. The next Load waits once and hands out a new
    // buffer, and no file named by the jar's digest appears.
    wrong.back() ^= 0xFF;
    ASSERT_EQ(host.Write(first, wrong), 0);
    auto before = clock.Now();
    uint64_t second = 0;
    EXPECT_EQ(Load(second), ZOK_LOAD_IMAGE_SEND_JAR);
    EXPECT_EQ(clock.Now() - before, kLoadImageRetryWait);
    EXPECT_NE(second, 0U);
    EXPECT_NE(second, first);
    struct stat info {};
    EXPECT_NE(stat(JarDigest().c_str(), &info), 0) << "wrong bytes are never saved";
}

TEST_F(JarLoad, CleanMessageNeedsAnIpcChannel)
{
    // Zero free bytes refuse the new application, so the executor tries to send a clean message.
    // g_executorIpcId is still -1 from SetUp, so it logs that error instead.
    freeBytes = 0;
    uint64_t result = 0;
    EXPECT_EQ(Load(result), ZOK_ERROR_APP_UPDATE);
    EXPECT_NE(Log().find("executor ipc id error val=-1, please clean work dir"), std::string::npos);
}

// A jar's last step starts the process's one JVM, so each of these runs in a
// fresh process of its own, which makes and removes everything it uses.
int JarStartsTheJvm(bool alreadyPresent)
{
    ImageHost& host = ImageHost::Get();
    CHILD_CHECK(host.Ready());
    ZokTest::TempDir work;
    ZokTest::ScopedChdir inWork(work.Path());
    g_executorTag = kTag;
    WriteAppList(AppList({App()}));
    const std::vector<uint8_t> jar = FileBytes(IMAGE_TEST_PROBE_JAR);
    // With the file present, a single Load goes straight to the last step; otherwise a first Load
    // hands out a buffer that the host fills.
    if (alreadyPresent) {
        work.Write(DigestName(jar), Text(jar));
    }

    ImageInfoTy images;
    Zok::Offload::Device::LoadImageInfo record{};
    record.size = 1;
    images.cImage = std::make_unique<ImageForcLib>(record);
    images.cImage->SetLoaded();
    Zok::Offload::LoadImageData data{};
    data.images[kImageInfoCImage].size = 1;
    data.images[kImageInfoJar] = InfoFor(jar);
    uint64_t result = 0;
    if (!alreadyPresent) {
        OffloadOpLoadImageExec first(&data, &images);
        CHILD_CHECK(first.Run() == ZOK_LOAD_IMAGE_SEND_JAR);
        first.GetResult(result);
        CHILD_CHECK(result != 0);
        CHILD_CHECK(host.Write(result, jar) == 0);
    }
    OffloadOpLoadImageExec last(&data, &images);
    CHILD_CHECK(last.Run() == ZOK_SUCCESS);
    last.GetResult(result);
    CHILD_CHECK(result == 0);
    CHILD_CHECK(FileBytes(DigestName(jar)) == jar);
    JavaVM* jvm = nullptr;
    jsize count = 0;
    // Exactly one JVM must exist in the child after the last load.
    CHILD_CHECK(JNI_GetCreatedJavaVMs(&jvm, 1, &count) == JNI_OK && count == 1);
    // The JVM is shut down with its image, before the folders go.
    images.javaImage.reset();
    return 0;
}

TEST(JarLoadJvm, TransferredJarIsSavedAndStartsTheJvm)
{
    // EXPECT_EXIT runs the body in a child process. The threadsafe style re-executes the test
    // binary there instead of forking the running state. The exit code is the helper's return
    // value, which is 0 only when every check passed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(JarStartsTheJvm(false)), ::testing::ExitedWithCode(0), "");
}

TEST(JarLoadJvm, PresentJarStartsTheJvmWithoutATransfer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(JarStartsTheJvm(true)), ::testing::ExitedWithCode(0), "");
}

TEST(LoadImageFactory, MakesTheLoadImageExecutorOnlyWithItsHolderAndBothRecords)
{
    ImageInfoTy images;
    Zok::Offload::LoadImageData data{};
    OpData whole{&data, sizeof(data)};
    std::unique_ptr<StartValBase> holder = std::make_unique<LoadImageStartVal>(&images);
    std::unique_ptr<StartValBase> none;
    std::unique_ptr<StartValBase> otherKind = std::make_unique<GetFuncStartVal>(&images);

    // GetOpExec builds a load-image executor given a LoadImageStartVal and data passed either as a
    // full-size OpData or as a bare pointer.
    EXPECT_NE(dynamic_cast<OffloadOpLoadImageExec*>(
                  GetOpExec(Zok::Offload::OFFLOAD_OP_LOAD_IMAGE, whole, holder).get()), nullptr);
    EXPECT_NE(dynamic_cast<OffloadOpLoadImageExec*>(
                  GetOpExec(Zok::Offload::OFFLOAD_OP_LOAD_IMAGE, &data, holder).get()), nullptr)
        << "a single message carries both records";
    // With no holder, with a holder of another kind, or with data one byte short, the executor
    // returned is not a load-image one and its Run fails with ZOK_ERROR_OP_RUN.
    for (auto* startVal : {&none, &otherKind}) {
        auto exec = GetOpExec(Zok::Offload::OFFLOAD_OP_LOAD_IMAGE, whole, *startVal);
        EXPECT_EQ(dynamic_cast<OffloadOpLoadImageExec*>(exec.get()), nullptr);
        EXPECT_EQ(exec->Run(), ZOK_ERROR_OP_RUN);
    }
    OpData cut{&data, sizeof(data) - 1};
    EXPECT_EQ(GetOpExec(Zok::Offload::OFFLOAD_OP_LOAD_IMAGE, cut, holder)->Run(), ZOK_ERROR_OP_RUN);
}

TEST(LoadImageDigestText, HexDigitsBecomeDigestBytes)
{
    std::string text;
    // Builds a 64-character hex text from 32 pairs with varied digits, parses it into 32 bytes and
    // checks that MDToStr turns them back into the same text.
    for (int i = 0; i < 32; ++i) {
        static const char* kDigits = "0123456789abcdef";
        text += kDigits[(i * 7) % 16];
        text += kDigits[i % 16];
    }
    unsigned char md[32] = {0};
    GetMdFromStr(text, md);
    std::string back;
    Zok::Offload::MDToStr(md, back);
    EXPECT_EQ(back, text);

    struct Case {
        std::string text;
        const char* logLine;
    };
    // A non-hex first pair, and a text cut to 60 characters, each make GetMdFromStr log the failed
    // conversion.
    const Case cases[] = {
        {"zz" + text.substr(2), "GetMdFromStr: invalid_argument "},
        {text.substr(0, 60), "GetMdFromStr: out_of_range "},
    };
    for (const Case& c : cases) {
        unsigned char kept[32];
        // Filled with 0xEE, so any byte the parse leaves unwritten can be told apart from one it
        // wrote.
        std::memset(kept, 0xEE, sizeof(kept));
        size_t before = TestLog::Get().Mark();
        GetMdFromStr(c.text, kept);
        EXPECT_NE(TestLog::Get().Since(before).find(c.logLine), std::string::npos) << c.text;
        // The unread byte is 0 for the 'zz' text and 31 for the short text, whose pair lies past
        // character 60. Byte 1 comes from a readable pair, so it matches md.
        EXPECT_EQ(kept[c.text[0] == 'z' ? 0 : 31], 0xEE) << "the unreadable pair leaves its byte";
        EXPECT_EQ(kept[1], md[1]);
    }
}

}  // namespace
