// The C API end to end against the scripted device: images uploaded through
// the 2411 / 2412 handshake, entry tables, function look-ups of every size,
// runs, memory, streams, and what the calls do on a lost context. The
// runtime starts at the first call, from the host configuration of the
// scripted device's environment.
#include "zok_host_offload_if.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "offload_test_device.h"
#include "test_device_env.h"

namespace {

using HostTest::TestDeviceEnv;
using OffloadTest::TestLog;

// Fills `size` bytes with the pattern i * 31 + seed, kept to its low 8 bits. With seed 3, the
// bytes run 3, 34, 65, and so on. Index 9 gives 282, which wraps to 26. A different seed gives a
// different buffer of the same size, so the image and the jar differ byte for byte.
std::vector<uint8_t> Bytes(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31 + seed);
    }
    return bytes;
}

// Each test gets the device at the loopback address and a fresh context from ZokCtxCreate. The
// tests rely on that context being the current one, and they set it current again before they end.
class HostApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reaching the environment first makes the scripted device exist before the first API call
        // starts the runtime.
        TestDeviceEnv::Get();
        ASSERT_EQ(ZokDeviceGetFromIp("127.0.0.1", &device), ZOK_SUCCESS);
        ASSERT_EQ(ZokCtxCreate(device, &ctx), ZOK_SUCCESS);
        // Both marks are log positions taken after the fixture's own calls. Log() and DeviceOps()
        // therefore see only what the test body caused.
        mark = TestLog::Get().Mark();
        deviceMark = TestDeviceEnv::Get().DeviceLog().size();
    }
    // Runs after every test, so a test that made another context current must restore `ctx` first.
    void TearDown() override { EXPECT_EQ(ZokCtxRelease(ctx), ZOK_SUCCESS); }

    std::string Log() const { return TestLog::Get().Since(mark); }
    // Operations of one type the device received since the test began.
    size_t DeviceOps(uint32_t type) const
    {
        // The device log is taken to only grow; a shorter log would make substr throw.
        std::string since = TestDeviceEnv::Get().DeviceLog().substr(deviceMark);
        // Counts lines of the form "op <type> size". For example, DeviceOps(101) counts every "op
        // 101 size" line.
        return TestLog::Count(since, "op " + std::to_string(type) + " size");
    }

    ZokDeviceHandle device = nullptr;
    ZokCtxHandle ctx = nullptr;
    size_t mark = 0;
    size_t deviceMark = 0;
};

TEST_F(HostApiTest, AnImageAndTheJarReachTheDeviceThroughTheHandshake)
{
    // Nothing to upload: no bytes and no jar is a failure, not a loaded image.
    ZokImageHandle empty = nullptr;
    // ZokImageGet makes a record with no bytes at all. ZokImageLoad would refuse a size of 0
    // before reaching the context table.
    ASSERT_EQ(ZokImageGet(&empty), ZOK_SUCCESS);
    // No jar is registered yet, so the byte-less record fails with the logged status. The next
    // check shows the device was never asked.
    EXPECT_EQ(ZokImageGetEntries(empty, 0, nullptr), ZOK_ERROR_IMAGE_NOT_LOADED);
    EXPECT_NE(Log().find("Failed to load image, imageLoadStatus = 1810"), std::string::npos);
    EXPECT_EQ(DeviceOps(101), 0U);

    std::vector<uint8_t> image = Bytes(100000, 3);
    ZokImageHandle record = nullptr;
    // Making the record only stores it. The upload waits for the first entry or function request.
    ASSERT_EQ(ZokImageLoad(image.data(), image.size(), &record), ZOK_SUCCESS);
    EXPECT_EQ(DeviceOps(101), 0U) << "a record does not touch the device";
    std::vector<uint8_t> jar = Bytes(70000, 9);
    // The jar is held by the device manager, not by a record. This is why a record made earlier
    // still sends it.
    ASSERT_EQ(ZokJarRegister(jar.data(), jar.size(), "app.jar"), ZOK_SUCCESS);
    std::vector<uint8_t> other = Bytes(10, 1);
    // Once a jar is registered, a second one is refused whatever its name.
    EXPECT_EQ(ZokJarRegister(other.data(), other.size(), "other.jar"), ZOK_ERROR_JAR_REGISTERED);

    // The record made before the registration carries the jar: 2411, 2412, 0.
    ASSERT_EQ(ZokImageGetEntries(record, 0, nullptr), ZOK_SUCCESS);
    EXPECT_EQ(DeviceOps(101), 3U);
    std::string deviceLog = TestDeviceEnv::Get().DeviceLog().substr(deviceMark);
    EXPECT_NE(deviceLog.find("LoadImage c size 100000 num 0 jar size 70000 jar name app.jar"), std::string::npos);

    // The scripted device answers a table whose byte i holds the value i, and the loop checks
    // every one of the 40 bytes.
    uint8_t entries[40] = {};
    ASSERT_EQ(ZokImageGetEntries(record, sizeof(entries), entries), ZOK_SUCCESS);
    for (size_t i = 0; i < sizeof(entries); ++i) {
        EXPECT_EQ(entries[i], i) << i;
    }
    // Answered from the record already uploaded, so the count of type-101 operations stays at 3.
    EXPECT_EQ(DeviceOps(101), 3U) << "no second upload";

    // A record without bytes carries only the jar; the device refuses a C image of size 0.
    EXPECT_EQ(ZokImageGetEntries(empty, 0, nullptr), ZOK_ERROR_IMAGE_LOAD);
    // ZokImageUnload refuses only a null handle.
    EXPECT_EQ(ZokImageUnload(record), ZOK_SUCCESS);
}

TEST_F(HostApiTest, BytesChangedBeforeTheUploadAreAskedForUntilTheDeviceGivesUp)
{
    std::vector<uint8_t> image = Bytes(5000, 7);
    ZokImageHandle record = nullptr;
    ASSERT_EQ(ZokImageLoad(image.data(), image.size(), &record), ZOK_SUCCESS);
    // The byte is changed after the record is made and before ZokImageGetEntries starts the
    // upload.
    image[100] ^= 0xFF;
    EXPECT_EQ(ZokImageGetEntries(record, 0, nullptr), ZOK_ERROR_IMAGE_RETRIES);
    EXPECT_EQ(DeviceOps(101), 9U) << "the first request and eight more after each rejected transfer";
    EXPECT_NE(Log().find("Failed to load image, imageLoadStatus = 2413"), std::string::npos);
    // The rejected upload leaves the context able to synchronize with success.
    EXPECT_EQ(ZokCtxSynchronize(), ZOK_SUCCESS);
}

TEST_F(HostApiTest, FunctionsAreFoundByNameInOneMessageOrInPackets)
{
    std::vector<uint8_t> image = Bytes(3000, 5);
    ZokImageHandle record = nullptr;
    ASSERT_EQ(ZokImageLoad(image.data(), image.size(), &record), ZOK_SUCCESS);
    ZokFunc sum = 0;
    // The first look-up on a record that was never uploaded performs the upload before it asks for
    // the name.
    ASSERT_EQ(ZokImageGetFunction(record, "zok_sum", &sum), ZOK_SUCCESS) << "uploads first";
    EXPECT_EQ(sum, HostTest::FUNC_SUM);
    // Kept so that later checks can show that look-ups add no uploads.
    size_t uploads = DeviceOps(101);

    // 240 characters make 245 bytes of look-up data: two packets.
    std::string longName = "zok_long_" + std::string(231, 'x');
    ZokFunc viaPackets = 0;
    ASSERT_EQ(ZokImageGetFunction(record, longName.c_str(), &viaPackets), ZOK_SUCCESS);
    EXPECT_EQ(viaPackets, HostTest::FUNC_SUM);
    // The device log holds the whole 240-character name followed by a newline. This shows the
    // packets were joined back into one name.
    EXPECT_NE(TestDeviceEnv::Get().DeviceLog().find("GetFunc " + longName + "\n"), std::string::npos);

    ZokFunc missing = 0x77;
    EXPECT_EQ(ZokImageGetFunction(record, "no_such_function", &missing), ZOK_ERROR_FUNC_NOT_FOUND);
    EXPECT_EQ(missing, 0x77U) << "nothing written on failure";
    EXPECT_EQ(ZokCtxSynchronize(), ZOK_SUCCESS) << "the failed look-up was answered to its caller, no stream failed";
    ZokFunc null = 0;
    EXPECT_EQ(ZokImageGetFunction(record, "zok_null", &null), ZOK_SUCCESS) << "a failed look-up does not stick";
    EXPECT_EQ(null, HostTest::FUNC_NULL);
    EXPECT_EQ(DeviceOps(101), uploads) << "a loaded record sends only look-ups";
    // Four look-ups were made: "zok_sum", the long name, "no_such_function" and "zok_null". The
    // failed one counts too.
    EXPECT_EQ(DeviceOps(107), 4U);

    ZokFunc unused = 0;
    // A null image passes ZokImageGetFunction's own checks, which cover only the name and the
    // output. The context table then refuses it.
    EXPECT_EQ(ZokImageGetFunction(nullptr, "zok_sum", &unused), ZOK_ERROR_IMAGE_NOT_IN_CTX);
    int notAnImage = 0;
    // An address that no ZokImageLoad or ZokImageGet returned is refused with the same status as a
    // null image.
    EXPECT_EQ(ZokImageGetEntries(reinterpret_cast<ZokImageHandle>(&notAnImage), 0, nullptr),
              ZOK_ERROR_IMAGE_NOT_IN_CTX);

    // The function found runs directly and on a stream.
    // Each argument is one 64-bit word.
    uint64_t words[3] = {10, 20, 30};
    void* args[3] = {};
    for (int i = 0; i < 3; ++i) {
        // Each word's 8 bytes are copied into a pointer slot. This assumes a 64-bit void*, as each
        // argument is one 64-bit word.
        std::memcpy(&args[i], &words[i], sizeof(words[i]));
    }
    // A null stream key runs synchronously on the current context.
    EXPECT_EQ(ZokOffloadRun(nullptr, sum, args, 3), ZOK_SUCCESS);
    ZokStreamKey stream = nullptr;
    ASSERT_EQ(ZokStreamCreate(&stream), ZOK_SUCCESS);
    EXPECT_EQ(ZokOffloadRun(stream, sum, args, 3), ZOK_SUCCESS);
    EXPECT_EQ(ZokStreamSynchronize(stream), ZOK_SUCCESS);
    EXPECT_EQ(ZokStreamRelease(stream), ZOK_SUCCESS);
}

TEST_F(HostApiTest, MemoryMovesBetweenHostAndDeviceAndTheCallsLogTheirFrame)
{
    constexpr uint64_t kSize = 150000;
    ZokDevPtr first = 0;
    ZokDevPtr second = 0;
    ASSERT_EQ(ZokMemAlloc(kSize, &first), ZOK_SUCCESS);
    std::ostringstream entry;
    // The entry line prints the output pointer's address, not its contents.
    entry << "Call ZokMemAlloc, size = " << kSize << ", pPtr = " << static_cast<const void*>(&first);
    std::ostringstream exit;
    exit << "Return ZokMemAlloc, pPtr = " << static_cast<const void*>(&first)
         << ", res = 0, *pPtr = " << reinterpret_cast<const void*>(first);
    EXPECT_NE(Log().find(entry.str()), std::string::npos) << Log();
    EXPECT_NE(Log().find(exit.str()), std::string::npos);

    ZokStreamKey stream = nullptr;
    ASSERT_EQ(ZokStreamCreate(&stream), ZOK_SUCCESS);
    ASSERT_EQ(ZokMemAllocAsync(stream, kSize, &second), ZOK_SUCCESS);
    // The address is already set when ZokMemAllocAsync returns, before any synchronize.
    ASSERT_NE(second, 0U);
    std::vector<uint8_t> out = Bytes(kSize, 11);
    std::vector<uint8_t> in(kSize, 0);
    ASSERT_EQ(ZokMemcpyH2D(first, out.data(), kSize), ZOK_SUCCESS);
    // The device-to-device step copies `first` into `second`, because the destination comes first.
    // The data path is host `out`, then `first`, then `second`, then host `in`.
    ASSERT_EQ(ZokMemExchangeAsync(stream, second, first, kSize), ZOK_SUCCESS);
    ASSERT_EQ(ZokMemcpyD2HAsync(stream, in.data(), second, kSize), ZOK_SUCCESS);
    ASSERT_EQ(ZokStreamSynchronize(stream), ZOK_SUCCESS);
    // The check comes only after ZokStreamSynchronize, when the queued copies have finished.
    EXPECT_TRUE(in == out);
    std::vector<uint8_t> direct(kSize, 0);
    ASSERT_EQ(ZokMemcpyD2H(direct.data(), first, kSize), ZOK_SUCCESS);
    EXPECT_TRUE(direct == out);
    // Copies `second` back into `first`, synchronously on the current context.
    EXPECT_EQ(ZokMemExchange(first, second, kSize), ZOK_SUCCESS);
    EXPECT_EQ(ZokMemFreeAsync(stream, second), ZOK_SUCCESS);
    EXPECT_EQ(ZokMemFree(first), ZOK_SUCCESS);
    EXPECT_EQ(ZokCtxSynchronize(), ZOK_SUCCESS);

    // A timed wait of 0 seconds is a plain wait: its own exit line never comes.
    size_t waitMark = TestLog::Get().Mark();
    EXPECT_EQ(ZokStreamSynchronizeTimeOut(stream, 0), ZOK_SUCCESS);
    std::string waitLog = TestLog::Get().Since(waitMark);
    EXPECT_NE(waitLog.find("Call ZokStreamSynchronizeTimeOut"), std::string::npos);
    EXPECT_NE(waitLog.find("Return ZokStreamSynchronize, "), std::string::npos);
    EXPECT_EQ(waitLog.find("Return ZokStreamSynchronizeTimeOut"), std::string::npos);
    // Two seconds is a real limit, so this call goes through TimeSynchronize rather than the plain
    // wait.
    EXPECT_EQ(ZokStreamSynchronizeTimeOut(stream, 2), ZOK_SUCCESS);

    ZokCtxHandle owner = nullptr;
    EXPECT_EQ(ZokStreamGetCtx(stream, &owner), ZOK_SUCCESS);
    EXPECT_EQ(owner, ctx);
    EXPECT_EQ(ZokStreamStatus(stream), ZOK_SUCCESS);
    ASSERT_EQ(ZokStreamRelease(stream), ZOK_SUCCESS);
    // A released stream is still found by its key, and its manager refuses to release it twice.
    EXPECT_EQ(ZokStreamRelease(stream), ZOK_ERROR_STREAM_NOT_FOUND);
    // A stream key that has been released is refused before anything reaches the device.
    EXPECT_EQ(ZokOffloadRun(stream, HostTest::FUNC_NULL, nullptr, 0), ZOK_ERROR_INVALID_STREAM)
        << "a released key runs nothing";
    EXPECT_EQ(ZokMemAlloc(0x7FFF0000, &first), ZOK_ERROR_ALLOC) << "the device answered address 0";
    // A failed allocation leaves the output holding the 0 the device answered.
    EXPECT_EQ(first, 0U);
}

// The lines of the log that hold `what`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& what)
{
    std::vector<std::string> found;
    std::istringstream lines(text);
    // getline also yields a last line that has no newline after it, so a final unterminated line
    // is searched as well.
    for (std::string line; std::getline(lines, line);) {
        if (line.find(what) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

TEST_F(HostApiTest, EachLineOfACallCarriesTheNameOfTheFunctionThatWritesIt)
{
    ZokDevPtr ptr = 0;
    ZokStreamKey stream = nullptr;
    const char* version = nullptr;
    // One call with the status it must return and the function name its lines must carry.
    struct Case {
        std::function<ZokOffloadStatus()> call;
        ZokOffloadStatus status;
        std::string function;
        // Lines written under the function's name, besides its entry line.
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {[&] { return ZokGetVersion(&version); }, ZOK_SUCCESS, "ZokGetVersion", {"Return ZokGetVersion"}},
        {[&] { return ZokMemAlloc(64, &ptr); }, ZOK_SUCCESS, "ZokMemAlloc", {"Return ZokMemAlloc"}},
        {[&] { return ZokMemAlloc(0, &ptr); }, ZOK_ERROR_INVALID_ARGUMENT, "ZokMemAlloc", {"Invalid argument: size = 0"}},
        {[&] { return ZokMemFree(ptr); }, ZOK_SUCCESS, "ZokMemFree", {"Return ZokMemFree"}},
        {[&] { return ZokStreamCreate(&stream); }, ZOK_SUCCESS, "ZokStreamCreate", {"Return ZokStreamCreate"}},
        {[&] { return ZokStreamSynchronizeTimeOut(stream, 2); }, ZOK_SUCCESS, "ZokStreamSynchronizeTimeOut",
         {"Return ZokStreamSynchronizeTimeOut"}},
        {[&] { return ZokStreamRelease(stream); }, ZOK_SUCCESS, "ZokStreamRelease", {"Return ZokStreamRelease"}},
        // The stream-key look-up writes under its own name.
        {[&] { return ZokStreamStatus(nullptr); }, ZOK_ERROR_INVALID_STREAM, "GetStream", {"The streamKey is invalid"}},
    };
    for (const Case& c : cases) {
        size_t callMark = TestLog::Get().Mark();
        // ASSERT stops the whole loop at the first case that returns the wrong status.
        ASSERT_EQ(c.call(), c.status) << c.function;
        std::string text = TestLog::Get().Since(callMark);
        std::vector<std::string> lines = c.lines;
        // ZokStreamStatus writes the entry line under its own name. Only the error line carries
        // "GetStream", so no entry line is sought under that name.
        if (c.function != "GetStream") {
            lines.push_back("Call " + c.function + ", ");
        }
        for (const std::string& what : lines) {
            std::vector<std::string> found = LinesWith(text, what);
            // Exactly one matching line is required, so a line written twice also fails the check.
            ASSERT_EQ(found.size(), 1U) << what << "\n" << text;
            // The function's name appears in the log line as "[name][".
            EXPECT_NE(found[0].find("[" + c.function + "]["), std::string::npos) << found[0];
        }
    }
}

TEST_F(HostApiTest, DevicesContextsAndVersionsThroughTheApi)
{
    uint32_t count = 0;
    ASSERT_EQ(ZokDeviceGetNum(&count), ZOK_SUCCESS);
    EXPECT_GE(count, 1U);
    const char* version = nullptr;
    ASSERT_EQ(ZokDeviceGetVersion(device, &version), ZOK_SUCCESS);
    EXPECT_STREQ(version, "link version :1.3.0, offload version :1.3.0");
    ZokDeviceHandle same = nullptr;
    // Asking again by the same address returns the handle made in SetUp, not a new device.
    ASSERT_EQ(ZokDeviceGetFromDesc(1, "127.0.0.1", 0, &same), ZOK_SUCCESS);
    EXPECT_EQ(same, device);
    ZokDeviceHandle ofContext = nullptr;
    ASSERT_EQ(ZokCtxGetDevice(&ofContext), ZOK_SUCCESS);
    EXPECT_EQ(ofContext, device);
    ZokCtxHandle current = nullptr;
    ASSERT_EQ(ZokCtxGetCurrent(&current), ZOK_SUCCESS);
    EXPECT_EQ(current, ctx);
    std::string hundred(100, 'a');
    ZokCtxHandle named = nullptr;
    // The name is 100 characters long and is accepted. That 100 fits within the application-name
    // limit is what the test checks.
    EXPECT_EQ(ZokCtxShareCreate(device, &named, 0, hundred.c_str()), ZOK_SUCCESS) << "100 characters are allowed";
    EXPECT_EQ(ZokCtxRelease(named), ZOK_SUCCESS);
    // Makes the fixture's context current again before the lost-context part.
    EXPECT_EQ(ZokCtxSetCurrent(ctx), ZOK_SUCCESS);

    // A context whose device is deleted is lost: every call on it ends with 6003.
    TestDeviceEnv::Get().LinkDaemon();
    ZokDeviceHandle second = nullptr;
    ASSERT_EQ(ZokDeviceAdd(1, "127.0.0.2", 0, &second), ZOK_SUCCESS);
    ZokCtxHandle doomed = nullptr;
    // The context on the second device becomes current. Every later call below works on it, and
    // the stream is created on it.
    ASSERT_EQ(ZokCtxShareCreate(second, &doomed, 7, "apilost"), ZOK_SUCCESS);
    ZokStreamKey stream = nullptr;
    ASSERT_EQ(ZokStreamCreate(&stream), ZOK_SUCCESS);
    ASSERT_EQ(ZokDeviceDel(1, second), ZOK_SUCCESS);
    // The handle stays known after its deletion, so a second deletion reports it as destroyed
    // rather than unknown.
    EXPECT_EQ(ZokDeviceDel(1, second), ZOK_ERROR_DEVICE_DESTROYED);
    ZokCtxHandle untouched = nullptr;
    EXPECT_EQ(ZokCtxGetCurrent(&untouched), ZOK_ERROR_TARGET_LOST);
    // ZokCtxGetCurrent leaves the output untouched when the look-up fails.
    EXPECT_EQ(untouched, nullptr);
    ZokDevPtr ptr = 0;
    EXPECT_EQ(ZokMemAlloc(64, &ptr), ZOK_ERROR_TARGET_LOST);
    EXPECT_EQ(ZokStreamSynchronize(stream), ZOK_ERROR_TARGET_LOST);
    EXPECT_EQ(ZokCtxSynchronize(), ZOK_ERROR_TARGET_LOST);
    // Releasing a lost context still succeeds.
    EXPECT_EQ(ZokCtxRelease(doomed), ZOK_SUCCESS);
    ZokDeviceHandle back = nullptr;
    EXPECT_EQ(ZokDeviceAdd(1, "127.0.0.2", 0, &back), ZOK_SUCCESS);
    // Adding the same address again returns the same handle value as before.
    EXPECT_EQ(back, second);
    // Restores the fixture's context for TearDown and for the tests that follow.
    EXPECT_EQ(ZokCtxSetCurrent(ctx), ZOK_SUCCESS);
}

}  // namespace
