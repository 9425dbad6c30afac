// LoadImage: the device half of the upload handshake. The operation data
// announce a C image and, optionally, a jar. A missing image gets a receive
// buffer whose address is answered with 2411 (C) or 2412 (jar); the host
// writes the bytes there and repeats LoadImage until the image is saved,
// loaded and answered 0. A jar is taken only for this executor's application
// in the application list, one jar per executor, and only when the disk has
// room for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "image_info.h"
#include "offload_op_exec_base.h"
#include "zok_clock.h"

namespace Zok::Offload::Device {

// Set by the executor manager when it attaches to its daemon: the executor's
// tag, which names its application, and its IPC channel (negative: none).
extern int32_t g_executorTag;
extern int32_t g_executorIpcId;

// How long LoadImage waits after a failed check before it hands out another buffer.
constexpr std::chrono::seconds kLoadImageRetryWait{10};

// Free bytes of the working directory's file system: 0, or the errno value
// when the system cannot tell.
int FreeDiskSpace(uint64_t& freeBytes);

// What the image load waits with and asks of the system; tests replace both.
struct LoadImageEnv {
    Clock* clock = &SystemClock();
    std::function<int(uint64_t&)> freeDiskSpace = FreeDiskSpace;
};

class OffloadOpLoadImageExec : public OffloadOpExecBase {
public:
    OffloadOpLoadImageExec(LoadImageData* data, ImageInfoTy* imageState, LoadImageEnv env = LoadImageEnv());

    // 0 when every announced image is loaded; 2411 / 2412 with a buffer
    // address to fill; 2405, 2413, 2015, 2416, 2417 or 2418 on failure.
    ZokOffloadStatus Run() override;
    // The buffer address after 2411 / 2412, the C image's load value after 0.
    void GetResult(uint64_t& value) override { value = result; }
    void PrintOpInfo() override;

private:
    ZokOffloadStatus DoLoad(uint32_t index);
    // The image of a slot, made and initialised when the slot is empty; the
    // caller holds the holder's lock.
    ZokOffloadStatus PrepareLoad(uint32_t index, OffloadImage*& image);
    // Checks the jar against the application list; the caller holds the holder's lock.
    ZokOffloadStatus ImageInfoDeal(const LoadImageInfo& jar);
    bool IsDiskSpaceEnough(int32_t oldSize, int32_t newSize);

    LoadImageData* data;
    ImageInfoTy* imageState;
    uint64_t result = 0;
    LoadImageEnv env;
};

// The factory's LoadImage executor: null without an image holder or when
// less than both image records arrived.
std::unique_ptr<OffloadOpExecBase> MakeLoadImageExec(const OpData& opData, const LoadImageStartVal* startVal);

// Tells the daemon that this executor's application files may go once the
// executor ends (its jar could not be accepted).
void SendCleanInfoToDaemon();

// Fills md[0..31] from the 64 hexadecimal digits of text, two per byte. A
// pair that cannot be read is logged and leaves its byte as it was.
void GetMdFromStr(const std::string& text, unsigned char* md);

}  // namespace Zok::Offload::Device
