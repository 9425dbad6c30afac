// Java images: the JVM a jar image starts, read back from inside the JVM, and
// its shutdown under the alarm and kill timeline. A process can create one
// JVM only, so every JVM runs in a forked child; the parent keeps the log and
// the working folder and asserts what the child left.
#include <jni.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image_for_java.h"
#include "image_test_util.h"
#include "log_message.h"
#include "offload_test_log.h"
#include "temp_dir.h"

namespace {

using namespace Zok::Offload::Device;
using ImageTest::DigestName;
using ImageTest::FileBytes;
using ImageTest::InfoFor;
using ImageTest::Text;
using OffloadTest::TestLog;

// The calling thread inside the process's JVM, for reading it back.
class JvmProbe {
public:
    JvmProbe()
    {
        jsize count = 0;
        if (JNI_GetCreatedJavaVMs(&vm, 1, &count) != JNI_OK || count != 1 ||
            vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
            env = nullptr;
        }
    }
    // An attached thread would hold the JVM's shutdown up.
    ~JvmProbe()
    {
        if (env != nullptr) {
            vm->DetachCurrentThread();
        }
    }
    bool Attached() const { return env != nullptr; }

    std::string Property(const char* key)
    {
        jclass system = env->FindClass("java/lang/System");
        jmethodID get = env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
        auto value = static_cast<jstring>(env->CallStaticObjectMethod(system, get, env->NewStringUTF(key)));
        return Text(value);
    }

    // What the JVM was started with, in order, without the class path option.
    std::vector<std::string> InputArguments()
    {
        jclass factory = env->FindClass("java/lang/management/ManagementFactory");
        jmethodID runtime =
            env->GetStaticMethodID(factory, "getRuntimeMXBean", "()Ljava/lang/management/RuntimeMXBean;");
        jobject bean = env->CallStaticObjectMethod(factory, runtime);
        jmethodID inputs =
            env->GetMethodID(env->FindClass("java/lang/management/RuntimeMXBean"), "getInputArguments", "()Ljava/util/List;");
        jobject list = env->CallObjectMethod(bean, inputs);
        jclass listClass = env->FindClass("java/util/List");
        jmethodID size = env->GetMethodID(listClass, "size", "()I");
        jmethodID get = env->GetMethodID(listClass, "get", "(I)Ljava/lang/Object;");
        std::vector<std::string> arguments;
        for (jint i = 0; i < env->CallIntMethod(list, size); ++i) {
            arguments.push_back(Text(static_cast<jstring>(env->CallObjectMethod(list, get, i))));
        }
        return arguments;
    }

    // The probe class of the test jar answers, so the jar is on the class path.
    std::string ProbeName()
    {
        jclass probe = env->FindClass("ImageProbe");
        if (probe == nullptr) {
            env->ExceptionClear();
            return "";
        }
        jmethodID name = env->GetStaticMethodID(probe, "name", "()Ljava/lang/String;");
        return Text(static_cast<jstring>(env->CallStaticObjectMethod(probe, name)));
    }

    // A timer's thread is not a daemon: the JVM cannot shut down while it waits.
    bool StartNonDaemonThread()
    {
        jclass timer = env->FindClass("java/util/Timer");
        return env->NewObject(timer, env->GetMethodID(timer, "<init>", "()V")) != nullptr;
    }

private:
    std::string Text(jstring value)
    {
        if (value == nullptr) {
            return "<null>";
        }
        const char* chars = env->GetStringUTFChars(value, nullptr);
        std::string text(chars);
        env->ReleaseStringUTFChars(value, chars);
        return text;
    }

    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
};

class JavaImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(jar.empty());
        work.Write(DigestName(jar), Text(jar));
    }

    // The child's image, loaded from the jar in the working folder: 0 once its JVM runs.
    int StartImage(std::unique_ptr<ImageForJAVA>& image)
    {
        image = std::make_unique<ImageForJAVA>(InfoFor(jar));
        CHILD_CHECK(image->Init() == ZOK_SUCCESS);
        CHILD_CHECK(image->GetStatus() == IMAGE_FILE_SAVE);
        uint64_t untouched = 77;
        CHILD_CHECK(image->GetImageStatus(untouched, 0) == IMAGE_LOADED);
        CHILD_CHECK(untouched == 77);
        return 0;
    }

    // Ends the child with its result and its log lines on disk for the
    // parent, without the exit handlers that would remove the parent's folders.
    [[noreturn]] static void EndChild(int result)
    {
        Logging::FlushAll();
        _exit(result);
    }

    std::string Log() const { return TestLog::Get().Since(mark); }
    std::string ClassPath() const { return "zok.jar:zok-1.3.0.jar:./" + DigestName(jar); }

    const size_t mark = TestLog::Get().Mark();
    const std::vector<uint8_t> jar = FileBytes(IMAGE_TEST_PROBE_JAR);
    ZokTest::TempDir work;
    ZokTest::ScopedChdir inWork{work.Path()};
};

TEST_F(JavaImage, StartsWithOnlyTheFixedOptionsAndTheJarOnTheClassPath)
{
    auto child = [this] {
        std::unique_ptr<ImageForJAVA> image;
        CHILD_CHECK(StartImage(image) == 0);
        {
            JvmProbe probe;
            CHILD_CHECK(probe.Attached());
            CHILD_CHECK(probe.InputArguments() == std::vector<std::string>{"-Dfile.encoding=UTF-8"});
            CHILD_CHECK(probe.Property("java.class.path") == ClassPath());
            CHILD_CHECK(probe.Property("file.encoding") == "UTF-8");
            CHILD_CHECK(probe.ProbeName() == "image probe");
        }
        image.reset();
        // A shutdown that finished in time leaves no alarm behind.
        CHILD_CHECK(alarm(0) == 0);
        return 0;
    };
    EXPECT_EXIT(EndChild(child()), ::testing::ExitedWithCode(0), "");
    std::string log = Log();
    EXPECT_NE(log.find("jvmConfig is empty or or longer than 512"), std::string::npos);
    EXPECT_NE(log.find("jvmConfig configLen is 0"), std::string::npos);
    EXPECT_NE(log.find("jar file path: -Djava.class.path=" + ClassPath()), std::string::npos);
    EXPECT_NE(log.find("JVM start success"), std::string::npos);
    EXPECT_NE(log.find("DestroyJavaVM success"), std::string::npos);
    EXPECT_NE(log.find("~ImageForJAVA end"), std::string::npos);
}

TEST_F(JavaImage, ConfiguredOptionsAndClassPathFollowTheFixedOnesInOrder)
{
    work.Write("executor.conf", R"({"jvm_config": "-Dzok.first=1 -Dzok.second=two", "jvm_classpath": "extra.jar"})");
    auto child = [this] {
        std::unique_ptr<ImageForJAVA> image;
        CHILD_CHECK(StartImage(image) == 0);
        JvmProbe probe;
        CHILD_CHECK(probe.InputArguments() ==
                    (std::vector<std::string>{"-Dfile.encoding=UTF-8", "-Dzok.first=1", "-Dzok.second=two"}));
        CHILD_CHECK(probe.Property("java.class.path") == ClassPath() + ":extra.jar");
        CHILD_CHECK(probe.Property("zok.second") == "two");
        return 0;
    };
    EXPECT_EXIT(EndChild(child()), ::testing::ExitedWithCode(0), "");
    std::string log = Log();
    EXPECT_NE(log.find("jvmConfig: -Dzok.first=1 -Dzok.second=two"), std::string::npos);
    EXPECT_NE(log.find("jvmConfig[1]:is -Dzok.second=two"), std::string::npos);
}

TEST_F(JavaImage, OverlongConfigIsLoggedAsSuchAndStillPassed)
{
    const std::string value(589, 'x');
    work.Write("executor.conf", R"({"jvm_config": "-Dzok.long=)" + value + R"("})");
    auto child = [&] {
        std::unique_ptr<ImageForJAVA> image;
        CHILD_CHECK(StartImage(image) == 0);
        JvmProbe probe;
        CHILD_CHECK(probe.Property("zok.long") == value);
        return 0;
    };
    EXPECT_EXIT(EndChild(child()), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(Log().find("jvmConfig is empty or or longer than 512"), std::string::npos);
}

TEST_F(JavaImage, SecondLoadKeepsTheRunningJvmAndAnotherImageCannotStartOne)
{
    auto child = [this] {
        std::unique_ptr<ImageForJAVA> image;
        CHILD_CHECK(StartImage(image) == 0);
        uint64_t result = 77;
        CHILD_CHECK(image->LoadImage(result) == ZOK_SUCCESS);
        CHILD_CHECK(result == 77);

        ImageForJAVA other(InfoFor(jar));
        CHILD_CHECK(other.Init() == ZOK_SUCCESS);
        CHILD_CHECK(other.GetImageStatus(result, 0) == IMAGE_LOAD_FAIL);
        CHILD_CHECK(result == 0);
        return 0;
    };
    EXPECT_EXIT(EndChild(child()), ::testing::ExitedWithCode(0), "");
    std::string log = Log();
    EXPECT_NE(log.find("JVM already running"), std::string::npos);
    EXPECT_NE(log.find("JVM start failed res: " + std::to_string(JNI_EEXIST)), std::string::npos);
}

TEST_F(JavaImage, JvmThatCannotStartFailsTheLoad)
{
    work.Write("executor.conf", R"({"jvm_config": "-Xss1"})");
    auto child = [this] {
        std::unique_ptr<ImageForJAVA> image = std::make_unique<ImageForJAVA>(InfoFor(jar));
        CHILD_CHECK(image->Init() == ZOK_SUCCESS);
        uint64_t result = 77;
        CHILD_CHECK(image->GetImageStatus(result, 0) == IMAGE_LOAD_FAIL);
        CHILD_CHECK(result == 0);
        return 0;
    };
    EXPECT_EXIT(EndChild(child()), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(Log().find("JVM start failed res: "), std::string::npos);
}

TEST_F(JavaImage, ImagesWithoutAJvmLogOnlyTheirEnd)
{
    {
        ImageForJAVA neverLoaded(InfoFor(jar));
        ImageForJavaLib hosted(InfoFor(jar));
        uint64_t untouched = 77;
        EXPECT_EQ(hosted.GetImageStatus(untouched, 0), IMAGE_LOADED);
        EXPECT_EQ(untouched, 77U);
    }
    std::string log = Log();
    EXPECT_EQ(TestLog::Count(log, "~ImageForJAVA end"), 2U);
    EXPECT_EQ(log.find("DestroyJavaVM"), std::string::npos);
}

// A non-daemon thread holds the shutdown up. The JVM leaves SIGTERM to the
// process (-Xrs), so the signals of the timeline end it as it stands; the JVM
// keeps no file that an ended process would leave behind.
class HungJvmShutdown : public JavaImage {
protected:
    // Seconds from the child's start until it ended the way `ends` expects.
    template <typename Ends>
    double SecondsUntilTheChildEnds(bool ignoreTerm, Ends ends)
    {
        work.Write("executor.conf", R"({"jvm_config": "-Xrs -XX:-UsePerfData"})");
        auto child = [this, ignoreTerm] {
            std::unique_ptr<ImageForJAVA> image;
            CHILD_CHECK(StartImage(image) == 0);
            {
                JvmProbe probe;
                CHILD_CHECK(probe.StartNonDaemonThread());
            }
            if (ignoreTerm) {
                signal(SIGTERM, SIG_IGN);
            }
            image.reset();
            std::fprintf(stderr, "shutdown returned\n");
            return 1;
        };
        auto start = std::chrono::steady_clock::now();
        EXPECT_EXIT(EndChild(child()), ends, "");
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

TEST_F(HungJvmShutdown, IsTerminatedAfterFiveSeconds)
{
    double seconds = SecondsUntilTheChildEnds(false, ::testing::KilledBySignal(SIGTERM));
    EXPECT_GE(seconds, kJvmShutdownAlarmSeconds);
    EXPECT_LT(seconds, kJvmShutdownKillSeconds);
}

TEST_F(HungJvmShutdown, ThatIgnoresTerminationIsKilledAfterTenSeconds)
{
    double seconds = SecondsUntilTheChildEnds(true, ::testing::KilledBySignal(SIGKILL));
    EXPECT_GE(seconds, kJvmShutdownKillSeconds);
    EXPECT_LT(seconds, kJvmShutdownKillSeconds + kJvmShutdownAlarmSeconds);
    EXPECT_NE(Log().find("DestroyJavaVM fail! try to kill"), std::string::npos);
}

}  // namespace
