// The device call-out as executors load it: the built library, opened with
// the dynamic loader and called through its exported link names, against
// the test Offload class in a JVM of a child process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <climits>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "jvm_child.h"
#include "offload_buffer_builder.h"

namespace {

// A host write to an in part, run by the JVM look-up below.
std::function<void()> g_writeAtVmLookUp;

}  // namespace

// The call-out looks the process's JVM up after it has checked the in part
// and before it builds the Java arguments from it. This program's own
// definition (exported, so the library binds to it) runs the pending host
// write there, the moment a bulk write of the host's queue could land, then
// asks the JVM library.
extern "C" JNIEXPORT jint JNICALL JNI_GetCreatedJavaVMs(JavaVM** vms, jsize size, jsize* count)
{
    using LookUp = jint (*)(JavaVM**, jsize, jsize*);
    static const auto real = reinterpret_cast<LookUp>(dlsym(RTLD_NEXT, "JNI_GetCreatedJavaVMs"));
    if (g_writeAtVmLookUp) {
        g_writeAtVmLookUp();
        g_writeAtVmLookUp = nullptr;
    }
    return real != nullptr ? real(vms, size, count) : JNI_ERR;
}

namespace {

using ZokTest::OffloadBufferBuilder;

using OffloadEntry = void (*)(OffloadInTy*, OffloadOutTy*);
using CleanEntry = void (*)(OffloadCleanInTy*, const OffloadCleanOutTy*);

struct DeviceLibrary {
    DeviceLibrary()
    {
        handle = dlopen(ZOK_TEST_DEVICE_LIB, RTLD_NOW);
        if (handle != nullptr) {
            offload = reinterpret_cast<OffloadEntry>(dlsym(handle, kDeviceOffloadEntryName));
            clean = reinterpret_cast<CleanEntry>(dlsym(handle, kDeviceOffloadCleanEntryName));
        }
    }
    void* handle = nullptr;
    OffloadEntry offload = nullptr;
    CleanEntry clean = nullptr;
};

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// "<length> <result as text>" of one call, plus "clean-ok" when the clean
// record names the result as the host will hand it back.
std::string Describe(const OffloadOutTy* out)
{
    std::ostringstream text;
    text << out->length << ' ';
    std::vector<uint8_t> bytes = ZokTest::ResultBytes(out);
    text << std::string(bytes.begin(), bytes.end());
    if (out->clean != 0) {
        const auto* record = reinterpret_cast<const OffloadCleanInTy*>(out->clean);
        bool ok = record->magic == kOffloadCleanMagic && record->buffer == out->result && record->bucket < 256;
        text << (ok ? " clean-ok" : " clean-bad");
    } else if (out->result != 0) {
        text << " no-clean";
    }
    return text.str();
}

std::string Call(const DeviceLibrary& lib, const std::string& first, const std::string& second,
                 const std::vector<uint8_t>& args)
{
    OffloadBufferBuilder buffer(first, second, args);
    lib.offload(buffer.In(), buffer.Out());
    std::string text = Describe(buffer.Out());
    if (buffer.Out()->clean != 0) {
        lib.clean(reinterpret_cast<OffloadCleanInTy*>(buffer.Out()->clean), nullptr);
    }
    return text;
}

std::string ClassPath()
{
    return std::string(ZOK_TEST_BRIDGE_JAR) + ":" + ZOK_TEST_OFFLOAD_JAR;
}

TEST(DeviceCallOutTest, ExportsBothEntriesUnderTheirLinkNames)
{
    DeviceLibrary lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    EXPECT_NE(lib.offload, nullptr);
    EXPECT_NE(lib.clean, nullptr);
}

// Refused before any Java runs: the out part keeps what the host wrote, or
// shows the device's failure state once both magics were right. This
// process has no JVM, and starts no thread (its children fork from it).
TEST(DeviceCallOutTest, RefusedBuffersAndNoJvm)
{
    DeviceLibrary lib;
    ASSERT_NE(lib.offload, nullptr);
    struct Case {
        const char* name;
        void (*spoil)(OffloadBufferBuilder&);
        int32_t length;
    };
    const Case cases[] = {
        {"wrong in magic", [](OffloadBufferBuilder& b) { b.In()->magic = 0x4321; }, kOutLengthUnread},
        {"wrong out magic", [](OffloadBufferBuilder& b) { b.Out()->magic = 0x1234; }, kOutLengthUnread},
        {"string 1 not ended where len1 says", [](OffloadBufferBuilder& b) { b.In()->len1 = 2; }, kOutLengthFailed},
        {"negative argument count", [](OffloadBufferBuilder& b) { b.In()->argsLen = -1; }, kOutLengthFailed},
        {"no JVM in the process", [](OffloadBufferBuilder&) {}, kOutLengthFailed},
    };
    for (const Case& c : cases) {
        OffloadBufferBuilder buffer("s1", "s2", {1, 2, 3});
        c.spoil(buffer);
        lib.offload(buffer.In(), buffer.Out());
        EXPECT_EQ(buffer.Out()->length, c.length) << c.name;
        EXPECT_EQ(buffer.Out()->result, 0u) << c.name;
        EXPECT_EQ(buffer.Out()->clean, 0u) << c.name;
    }
    OffloadBufferBuilder buffer("s1", "s2", {});
    lib.offload(nullptr, buffer.Out());
    EXPECT_EQ(buffer.Out()->length, kOutLengthUnread);
    lib.offload(buffer.In(), nullptr);
    lib.clean(nullptr, nullptr);
}

TEST(DeviceCallOutTest, OffloadGetsSecondStringFirstThenFirstThenArgumentBytes)
{
    ZokTest::JvmChildResult child = ZokTest::RunWithJvm(ClassPath(), [] {
        DeviceLibrary lib;
        std::string kib(1024, 'k');
        std::ostringstream report;
        report << Call(lib, "s1", "s2", {'a', 'b', 'c'}) << '\n'
               << Call(lib, "", "", {}) << '\n'
               << Call(lib, "h\xC3\xA9llo", "w\xC3\xB6rld", Bytes("\x01\x02")) << '\n'
               << Call(lib, "one", "two", Bytes(kib)) << '\n';
        return report.str();
    });
    ASSERT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, "9 s2\ns1\nabc clean-ok\n"
                            "2 \n\n clean-ok\n"
                            "16 w\xC3\xB6rld\nh\xC3\xA9llo\n\x01\x02 clean-ok\n"
                            "1032 two\none\n" +
                                std::string(1024, 'k') + " clean-ok\n");
}

TEST(DeviceCallOutTest, NullEmptyAndThrowingMethods)
{
    ZokTest::JvmChildResult child = ZokTest::RunWithJvm(ClassPath(), [] {
        DeviceLibrary lib;
        std::ostringstream report;
        report << Call(lib, "ignored", "null", {}) << '|' << Call(lib, "ignored", "empty", {1}) << '|'
               << Call(lib, "ignored", "throw", {}) << '|'
               // The JVM and the thread stay usable after a Java exception.
               << Call(lib, "x", "y", {}) << '|';
        // A release of an address never handed out touches nothing.
        OffloadCleanInTy stranger{kOffloadCleanMagic, 0, 300};
        lib.clean(&stranger, nullptr);
        report << stranger.bucket;
        return report.str();
    });
    ASSERT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, "0 |0 |" + std::to_string(INT32_MIN) + " |4 y\nx\n clean-ok|300");
}

TEST(DeviceCallOutTest, MissingOffloadClassLeavesFailureState)
{
    ZokTest::JvmChildResult child = ZokTest::RunWithJvm(ZOK_TEST_BRIDGE_JAR, [] {
        DeviceLibrary lib;
        return Call(lib, "s1", "s2", {1});
    });
    ASSERT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, std::to_string(INT32_MIN) + " ");
}

// Lengths and zero bytes rewritten once the call has checked them, as a
// host's bulk write to the block could: the call goes by what it checked,
// reads nothing past the buffer, and serves the call as it was laid out.
TEST(DeviceCallOutTest, InPartRewrittenAfterItsCheckIsServedFromTheCheckedValues)
{
    struct Case {
        const char* name;
        void (*write)(OffloadInTy*);
    };
    const Case cases[] = {
        {"string 1 runs 2 GiB on", [](OffloadInTy* in) { in->len1 = INT32_MAX - 64; }},
        {"string 2 runs 2 GiB on", [](OffloadInTy* in) { in->len2 = INT32_MAX - 64; }},
        {"1 GiB of argument bytes", [](OffloadInTy* in) { in->argsLen = 1 << 30; }},
        {"both zero bytes overwritten",
         [](OffloadInTy* in) {
             in->data[in->len1 - 1] = 'x';
             in->data[in->len1 + in->len2 - 1] = 'x';
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZokTest::JvmChildResult child = ZokTest::RunWithJvm(ClassPath(), [&c] {
            DeviceLibrary lib;
            OffloadBufferBuilder buffer("s1", "s2", {'a', 'b', 'c'});
            OffloadInTy* in = buffer.In();
            g_writeAtVmLookUp = [in, &c] { c.write(in); };
            lib.offload(in, buffer.Out());
            return Describe(buffer.Out());
        });
        EXPECT_EQ(child.exitCode, 0);
        EXPECT_EQ(child.output, "9 s2\ns1\nabc clean-ok");
    }
}

// Executor threads call at once, each attached for its call only.
TEST(DeviceCallOutTest, ConcurrentCallsEachGetTheirOwnResult)
{
    ZokTest::JvmChildResult child = ZokTest::RunWithJvm(ClassPath(), [] {
        DeviceLibrary lib;
        constexpr int kThreads = 8;
        constexpr int kCalls = 25;
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&lib, &wrong, t] {
                for (int i = 0; i < kCalls; ++i) {
                    std::string first = "t" + std::to_string(t);
                    std::string second = "c" + std::to_string(i);
                    std::string want = std::to_string(first.size() + second.size() + 3) + " " + second + "\n" +
                                       first + "\n" + "#" + " clean-ok";
                    if (Call(lib, first, second, {'#'}) != want) {
                        ++wrong;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        return std::to_string(wrong.load());
    });
    ASSERT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, "0");
}

}  // namespace
