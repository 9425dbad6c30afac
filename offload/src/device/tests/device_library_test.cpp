// libzok_offload_device exports its in-process start and the message and
// executor manager entry points under their class-qualified names, and
// nothing of the engine's inside.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Each test opens its own handle to the library named by ZOK_DEVICE_LIBRARY in SetUp and closes it
// in TearDown.
class DeviceLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves every symbol at load, so a missing dependency fails here; RTLD_LOCAL
        // keeps lookups to this handle.
        handle = dlopen(ZOK_DEVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        // On failure SetUp ends and the test body is skipped; dlerror gives the loader's reason.
        ASSERT_NE(handle, nullptr) << dlerror();
    }
    void TearDown() override
    {
        // Skips the close when SetUp left handle null.
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
    void* handle = nullptr;
};

TEST_F(DeviceLibrary, ExportsItsEntryPointsByTheirQualifiedNames)
{
    const char* exported[] = {
        "ZokOffloadDeviceLibInit",
        "_ZN3Zok7Offload6Device10MsgManager4InitEv",
        "_ZN3Zok7Offload6Device10MsgManager3EndEv",
        "_ZN3Zok7Offload6Device10MsgManager5CheckEv",
        "_ZN3Zok7Offload6Device10MsgManager4RecvERSt10unique_ptrINS1_7MsgDescESt14default_deleteIS4_EE",
        "_ZN3Zok7Offload6Device10MsgManager4SendERSt10unique_ptrINS1_7MsgDescESt14default_deleteIS4_EE",
        "_ZN3Zok7Offload6Device10MsgManager7ReleaseEv",
        "_ZN3Zok7Offload6Device22OffloadExecutorManager4InitENS1_17ExecutorStartDataE",
        "_ZN3Zok7Offload6Device22OffloadExecutorManager8MainLoopEv",
        "_ZN3Zok7Offload6Device22OffloadExecutorManager3EndEv",
    };
    for (const char* name : exported) {
        // EXPECT rather than ASSERT, so one run reports every missing name, each tagged with its
        // name.
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
    }
}

TEST_F(DeviceLibrary, KeepsTheEngineInside)
{
    const char* inside[] = {
        "_ZN3Zok7Offload6Device10MsgManager8AddQueueEjj",
        "_ZN3Zok7Offload6Device6FfiRunERKNS1_10FfiRunArgsE",
        "_ZN3Zok7Offload6Device25ZokOffloadExecutorRoutineEj",
        "_ZN3Zok7Offload16GetVersionRecordEv",
    };
    for (const char* name : inside) {
        // A non-null result means the symbol is visible outside the library.
        EXPECT_EQ(dlsym(handle, name), nullptr) << name;
    }
}

}  // namespace
