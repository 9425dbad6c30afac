// Device images: receive buffers the host fills through the link, the digest
// check, the file named by the digest, the status machine, and C images
// loaded with the dynamic loader.
#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image_for_c.h"
#include "image_test_link.h"
#include "image_test_util.h"
#include "offload_image.h"
#include "temp_dir.h"

namespace {

using namespace Zok::Offload::Device;
using ImageTest::DigestName;
using ImageTest::FileBytes;
using ImageTest::ImageHost;
using ImageTest::InfoFor;
using ImageTest::Text;
using ImageTest::kLinkRefused;
using OffloadTest::TestLog;

// An image whose load the test scripts; counts the loads.
class ScriptedImage final : public OffloadImage {
public:
    // Nonzero, so a test can tell a scripted load's answer apart from the 0 that a C image's load
    // writes.
    static constexpr uint64_t kLoadValue = 0x5EED;
    using OffloadImage::OffloadImage;
    // Replaces only the load step. Every call is counted. When failNext is set, the call clears it
    // and fails without touching result; otherwise it writes kLoadValue into result.
    ZokOffloadStatus LoadImage(uint64_t& result) override
    {
        ++loads;
        if (failNext) {
            failNext = false;
            return ZOK_ERROR_IMAGE_LOAD;
        }
        result = kLoadValue;
        return ZOK_SUCCESS;
    }
    // Counts every LoadImage call, including failed ones, so a test can tell whether a status
    // check ever reached the load.
    int loads = 0;
    bool failNext = false;
};

// Each test works in a folder of its own, where images save their files.
class ImageTestBase : public ::testing::Test {
protected:
    // Every test writes image bytes through the host's link queue. A host whose queue could not be
    // opened and set up stops the test before any image is built.
    void SetUp() override { ASSERT_TRUE(host.Ready()); }

    // Started before the test moves into its folder, so the move is undone after it.
    ImageHost& host = ImageHost::Get();
    // Declared after host and before inWork, so the folder exists before the directory change and
    // is removed only after inWork has been destroyed.
    ZokTest::TempDir work;
    ZokTest::ScopedChdir inWork{work.Path()};
    // Read once per test from the built shared object. Tests that depend on it assert first that
    // it is not empty.
    const std::vector<uint8_t> entrySo = FileBytes(IMAGE_TEST_ENTRY_SO);
};

using DeviceImage = ImageTestBase;

TEST_F(DeviceImage, BufferFilledThroughTheLinkIsSavedUnderItsDigestAndLoaded)
{
    ASSERT_FALSE(entrySo.empty());
    LoadImageInfo info = InfoFor(entrySo);
    // The name climbs out of the work folder. The checks below expect no file under it, either in
    // work or in its parent, because the image's path comes from the digest.
    std::strcpy(info.name, "../host-chosen.so");
    ImageForC image(info);
    ASSERT_EQ(image.Init(), ZOK_SUCCESS);
    EXPECT_EQ(image.GetPath(), "./" + DigestName(entrySo));

    uint64_t address = 0;
    // A first check with mode 0 writes a receive buffer's address into the same out-argument and
    // reports that it is waiting for the bytes.
    ASSERT_EQ(image.GetImageStatus(address, 0), IMAGE_RECV_WAIT);
    ASSERT_NE(address, 0U);
    ASSERT_EQ(host.Write(address, entrySo), 0) << "the buffer is open to the host's writes";

    // Preset to 77, so seeing 0 afterwards proves the check wrote it.
    uint64_t result = 77;
    // Once the buffer holds bytes whose digest matches, one check both saves the file and loads
    // it.
    ASSERT_EQ(image.GetImageStatus(result, 0), IMAGE_LOADED);
    EXPECT_EQ(result, 0U);
    EXPECT_EQ(FileBytes(DigestName(entrySo)), entrySo);
    EXPECT_EQ(ZokTest::ReadFile(work.File("host-chosen.so")), "");
    EXPECT_EQ(ZokTest::ReadFile(work.Path() + "/../host-chosen.so"), "") << "the host's name is never used";

    // GetFunc looks the name up in the loaded object. The test object's entry point returns 42,
    // and an unknown name gives nullptr.
    auto entry = reinterpret_cast<int (*)()>(image.GetFunc("ImageTestEntry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(), 42);
    EXPECT_EQ(image.GetFunc("NoSuchSymbol"), nullptr);
    EXPECT_EQ(host.Write(address, {1, 2, 3}), kLinkRefused) << "a saved image takes no more writes";
}

// A file named by the digest and holding matching bytes moves Init straight to IMAGE_FILE_SAVE, so
// the first check loads without handing out any buffer.
TEST_F(DeviceImage, PresentFileIsLoadedWithoutAnyBuffer)
{
    work.Write(DigestName(entrySo), Text(entrySo));
    ImageForC image(InfoFor(entrySo));
    ASSERT_EQ(image.Init(), ZOK_SUCCESS);
    EXPECT_EQ(image.GetStatus(), IMAGE_FILE_SAVE);

    uint64_t result = 77;
    EXPECT_EQ(image.GetImageStatus(result, 0), IMAGE_LOADED);
    EXPECT_EQ(result, 0U) << "a C image's load value, not a buffer address";
    EXPECT_NE(image.GetFunc("ImageTestEntry"), nullptr);
}

// Half the bytes carry a different digest from the name. Init logs this, stays in IMAGE_INIT, and
// the image goes the receive way; the full bytes then overwrite the short file.
TEST_F(DeviceImage, PresentFileWithOtherBytesIsReceivedAgainAndReplaced)
{
    std::string name = DigestName(entrySo);
    // Cut short, as a crash in the middle of an older write would leave it.
    work.Write(name, std::string(entrySo.begin(), entrySo.begin() + entrySo.size() / 2));
    // Mark records the log's current end, so Since returns only the lines written after this
    // point.
    size_t mark = TestLog::Get().Mark();
    ImageForC image(InfoFor(entrySo));
    ASSERT_EQ(image.Init(), ZOK_SUCCESS);
    EXPECT_EQ(image.GetStatus(), IMAGE_INIT);
    EXPECT_NE(TestLog::Get().Since(mark).find(name + " does not hold the bytes of its digest"), std::string::npos);

    uint64_t address = 0;
    ASSERT_EQ(image.GetImageStatus(address, 0), IMAGE_RECV_WAIT);
    ASSERT_EQ(host.Write(address, entrySo), 0);
    uint64_t result = 0;
    EXPECT_EQ(image.GetImageStatus(result, 0), IMAGE_LOADED);
    EXPECT_EQ(FileBytes(name), entrySo);
}

// A check that finds the buffer unfilled returns IMAGE_RECV_RETRY and leaves its argument alone.
// Only a check with kImageModeNextBuffer hands out a second, distinct buffer. The first buffer
// stays watched, so filling it late still loads the image, and the unused second buffer is then
// closed to the host.
TEST_F(DeviceImage, UnfilledBufferAsksForAnotherWhileTheFirstStaysInPlay)
{
    ImageForC image(InfoFor(entrySo));
    ASSERT_EQ(image.Init(), ZOK_SUCCESS);
    uint64_t first = 0;
    ASSERT_EQ(image.GetImageStatus(first, 0), IMAGE_RECV_WAIT);

    uint64_t untouched = 77;
    EXPECT_EQ(image.GetImageStatus(untouched, 0), IMAGE_RECV_RETRY);
    EXPECT_EQ(untouched, 77U) << "a failed check hands out nothing";
    uint64_t second = 0;
    ASSERT_EQ(image.GetImageStatus(second, kImageModeNextBuffer), IMAGE_RECV_RETRY);
    ASSERT_NE(second, 0U);
    EXPECT_NE(second, first);

    // The host wrote into the first buffer after all: the next check finds it.
    ASSERT_EQ(host.Write(first, entrySo), 0);
    uint64_t result = 0;
    EXPECT_EQ(image.GetImageStatus(result, 0), IMAGE_LOADED);
    EXPECT_EQ(host.Write(second, {1}), kLinkRefused);
}

// The first buffer comes from the initial check, and each further one from a plain retry check
// followed by a next-buffer request. For a limit of eight, the loop adds seven. The request after
// them writes 0 over 77 and logs the refusal.
TEST_F(DeviceImage, NinthBufferIsRefused)
{
    ImageForC image(InfoFor(entrySo));
    ASSERT_EQ(image.Init(), ZOK_SUCCESS);
    std::vector<uint64_t> buffers(1);
    ASSERT_EQ(image.GetImageStatus(buffers[0], 0), IMAGE_RECV_WAIT);
    for (int i = 1; i < kImageMaxRecvBufs; ++i) {
        uint64_t unused = 0;
        ASSERT_EQ(image.GetImageStatus(unused, 0), IMAGE_RECV_RETRY);
        uint64_t next = 0;
        ASSERT_EQ(image.GetImageStatus(next, kImageModeNextBuffer), IMAGE_RECV_RETRY);
        ASSERT_NE(next, 0U) << "buffer " << i + 1;
        buffers.push_back(next);
    }
    size_t mark = TestLog::Get().Mark();
    uint64_t unused = 0;
    ASSERT_EQ(image.GetImageStatus(unused, 0), IMAGE_RECV_RETRY);
    uint64_t ninth = 77;
    EXPECT_EQ(image.GetImageStatus(ninth, kImageModeNextBuffer), IMAGE_RECV_RETRY);
    EXPECT_EQ(ninth, 0U);
    EXPECT_NE(TestLog::Get().Since(mark).find("PrepareRecvBuf too many times"), std::string::npos);

    // Every one of the eight is still checked: the last one filled wins.
    ASSERT_EQ(host.Write(buffers.back(), entrySo), 0);
    uint64_t result = 0;
    EXPECT_EQ(image.GetImageStatus(result, 0), IMAGE_LOADED);
}

// Destroying the image at the end of the inner block must withdraw its buffer from the link, so a
// later write to the saved address is refused.
TEST_F(DeviceImage, BuffersAreClosedToTheHostWhenTheImageEnds)
{
    uint64_t address = 0;
    {
        ImageForC image(InfoFor(entrySo));
        ASSERT_EQ(image.Init(), ZOK_SUCCESS);
        ASSERT_EQ(image.GetImageStatus(address, 0), IMAGE_RECV_WAIT);
    }
    EXPECT_EQ(host.Write(address, entrySo), kLinkRefused);
}

// 0x80000000 read as a signed 32-bit size is -2147483648, which the log line shows. No buffer is
// made, so the address becomes 0, yet the status still says IMAGE_RECV_WAIT. Later checks retry
// without ever reaching LoadImage.
TEST_F(DeviceImage, SizeOf2GiBOrMoreGetsNoBuffer)
{
    LoadImageInfo info = InfoFor(entrySo);
    info.size = 0x80000000U;
    size_t mark = TestLog::Get().Mark();
    ScriptedImage image(info);
    ASSERT_EQ(image.Init(), ZOK_SUCCESS);
    uint64_t address = 77;
    EXPECT_EQ(image.GetImageStatus(address, 0), IMAGE_RECV_WAIT);
    EXPECT_EQ(address, 0U);
    EXPECT_NE(TestLog::Get().Since(mark).find("size is invalid, size is -2147483648"), std::string::npos);
    uint64_t unused = 0;
    EXPECT_EQ(image.GetImageStatus(unused, 0), IMAGE_RECV_RETRY);
    EXPECT_EQ(image.loads, 0);
}

// With zero bytes the image still gets a nonzero buffer. The next check matches the digest of no
// bytes, saves an empty file under it and runs the scripted load.
TEST_F(DeviceImage, ZeroSizeImageChecksTheDigestOfNoBytes)
{
    const std::vector<uint8_t> empty;
    ScriptedImage image(InfoFor(empty));
    ASSERT_EQ(image.Init(), ZOK_SUCCESS);
    uint64_t address = 0;
    ASSERT_EQ(image.GetImageStatus(address, 0), IMAGE_RECV_WAIT);
    EXPECT_NE(address, 0U);
    uint64_t result = 0;
    EXPECT_EQ(image.GetImageStatus(result, 0), IMAGE_LOADED);
    EXPECT_EQ(result, ScriptedImage::kLoadValue);
    struct stat info {};
    ASSERT_EQ(stat(DigestName(empty).c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
}

// The present file sends the first check straight to the load, which failNext makes fail once.
// Unlinking the file then shows that the retry calls LoadImage again without reading the file.
// Once the image is loaded, even a next-buffer check answers IMAGE_LOADED and leaves its argument
// alone. loads counts exactly those two calls.
TEST_F(DeviceImage, FailedLoadIsRetriedFromTheFileAndLoadedStaysLoaded)
{
    work.Write(DigestName(entrySo), Text(entrySo));
    ScriptedImage image(InfoFor(entrySo));
    ASSERT_EQ(image.Init(), ZOK_SUCCESS);
    image.failNext = true;

    size_t mark = TestLog::Get().Mark();
    uint64_t result = 77;
    EXPECT_EQ(image.GetImageStatus(result, 0), IMAGE_LOAD_FAIL);
    // A failed load still overwrites the caller's 77 with 0.
    EXPECT_EQ(result, 0U);
    EXPECT_NE(TestLog::Get().Since(mark).find("LoadImage failed!"), std::string::npos);
    ASSERT_EQ(::unlink(DigestName(entrySo).c_str()), 0) << "the retry does not look at the file again";

    EXPECT_EQ(image.GetImageStatus(result, 0), IMAGE_LOADED);
    EXPECT_EQ(result, ScriptedImage::kLoadValue);
    uint64_t untouched = 77;
    EXPECT_EQ(image.GetImageStatus(untouched, kImageModeNextBuffer), IMAGE_LOADED);
    EXPECT_EQ(untouched, 77U);
    EXPECT_EQ(image.loads, 2);
}

using CImage = ImageTestBase;

// The object needs a symbol no library provides. Loading it fails, and the log carries the
// loader's message naming that symbol. GetFunc then finds nothing, and the status check reports
// IMAGE_LOAD_FAIL.
TEST_F(CImage, UnresolvedSymbolFailsAtLoadWithTheLoadersMessage)
{
    std::vector<uint8_t> bytes = FileBytes(IMAGE_TEST_UNRESOLVED_SO);
    ASSERT_FALSE(bytes.empty());
    work.Write(DigestName(bytes), Text(bytes));
    ImageForC image(InfoFor(bytes));
    ASSERT_EQ(image.Init(), ZOK_SUCCESS);

    size_t mark = TestLog::Get().Mark();
    uint64_t result = 77;
    EXPECT_EQ(image.LoadImage(result), ZOK_ERROR_IMAGE_LOAD);
    std::string log = TestLog::Get().Since(mark);
    EXPECT_NE(log.find("Target library loading error: "), std::string::npos);
    EXPECT_NE(log.find("ImageTestMissingSymbol"), std::string::npos) << log;
    EXPECT_EQ(image.GetFunc("ImageTestCallsMissing"), nullptr);
    EXPECT_EQ(image.GetImageStatus(result, 0), IMAGE_LOAD_FAIL);
}

// Both LoadImage calls succeed, and the second still writes 0.
TEST_F(CImage, SecondLoadDoesNotOpenTheObjectAgain)
{
    std::string name = DigestName(entrySo);
    work.Write(name, Text(entrySo));
    std::string absolute = work.File(name);
    {
        ImageForC image(InfoFor(entrySo));
        ASSERT_EQ(image.Init(), ZOK_SUCCESS);
        uint64_t result = 77;
        ASSERT_EQ(image.LoadImage(result), ZOK_SUCCESS);
        result = 77;
        ASSERT_EQ(image.LoadImage(result), ZOK_SUCCESS);
        EXPECT_EQ(result, 0U);
        // With RTLD_NOLOAD, dlopen returns a handle only for an object already mapped, and it adds
        // a reference that the dlclose below gives back.
        void* mapped = dlopen(absolute.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(mapped, nullptr);
        dlclose(mapped);
    }
    // One open, one close: nothing keeps the object mapped after the image.
    EXPECT_EQ(dlopen(absolute.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// The library variant takes its path directly, and its record carries only a size of 1. After Load
// and SetLoaded, the status check answers IMAGE_LOADED without writing its argument, unlike
// ImageForC, which writes 0.
TEST_F(CImage, InstalledLibraryIsLoadedFromItsAbsolutePath)
{
    LoadImageInfo info{};
    info.size = 1;
    ImageForcLib library(info);
    library.SetPath(IMAGE_TEST_ENTRY_SO);
    ASSERT_EQ(library.Load(), ZOK_SUCCESS);
    library.SetLoaded();
    uint64_t untouched = 77;
    EXPECT_EQ(library.GetImageStatus(untouched, 0), IMAGE_LOADED);
    EXPECT_EQ(untouched, 77U);
    EXPECT_NE(library.GetFunc("ImageTestEntry"), nullptr);
}

}  // namespace
