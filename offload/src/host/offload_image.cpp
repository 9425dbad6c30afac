/*
 * Uploads a host image and the process's jar to the device and answers entry-table and function
 * look-ups for it. LoadImage repeats a load request. LoadImageCallback records each answer of 2411
 * or 2412 with the address where the device wants the C image or the jar, those bytes are queued
 * on the record's stream, and the request goes again until the device answers 0 with the entry
 * table's address. GetEntries and GetFunction hold callLock and upload on first use, and after
 * each call DropFailure swaps out a stream that a failure stuck to.
 */
#include "offload_image.h"

#include <memory>
#include <utility>

#include "offload_device_manager.h"
#include "offload_host_multi.h"
#include "offload_host_op.h"
#include "offload_jar.h"
#include "offload_op_message.h"
#include "offload_stream_manager.h"
#include "zok_log.h"

namespace Zok::Offload::Host {

void OffloadImage::Load(const void* data, uint64_t dataSize, OffloadStream* imageStream)
{
    localData = data;
    size = dataSize;
    stream = imageStream;
    // The digest is taken once here and sent with every later load request.
    if (data != nullptr) {
        (void)GenMessageDigest(DataRange{data, dataSize}, sha256);
    } else {
        ZOK_LOG_INFO << "not pass localData";
    }
}

void OffloadImage::DropFailure()
{
    if (stream->GetStatus() == ZOK_SUCCESS) {
        return;
    }
    // A failed look-up or upload has been answered to its caller: it must
    // neither fail the record's later calls nor the context's wait. The
    // record goes on with a fresh stream; without one it keeps the failed
    // stream, never a released one.
    OffloadStreamManager* manager = stream->GetManager();
    OffloadStream* fresh = nullptr;
    if (manager->NewStream(fresh) == ZOK_SUCCESS) {
        // Swapped first: the record never holds a stream that is gone, even
        // when giving the old one back fails part-way.
        std::swap(stream, fresh);
        (void)manager->DelStream(fresh);
    }
}

OffloadStream& OffloadImage::Stream()
{
    DropFailure();
    return *stream;
}

ZokOffloadStatus OffloadImage::LoadImageCallback(ZokOffloadStatus status, Data64Type& result)
{
    // The raw answer is kept for LoadImage. 2411, 2412 and 0 turn into success so the stream does
    // not fail while the handshake goes on, and any other answer becomes the operation's result.
    imageLoadStatus = static_cast<uint32_t>(status);
    switch (status) {
        case ZOK_LOAD_IMAGE_SEND_C:
            deviceImageAddr = result;
            return ZOK_SUCCESS;
        case ZOK_LOAD_IMAGE_SEND_JAR:
            deviceJarAddr = result;
            return ZOK_SUCCESS;
        case ZOK_SUCCESS:
            deviceEntries = result;
            return ZOK_SUCCESS;
        default:
            return status;
    }
}

ZokOffloadStatus OffloadImage::SendLoadImage()
{
    LoadImageData record{};
    bool any = false;
    ZokOffloadStatus status = ZOK_SUCCESS;
    if (localData != nullptr) {
        status = SetImageInfo(&record, kImageInfoCImage, static_cast<uint32_t>(size),
                              static_cast<uint32_t>(numEntries), sha256, "");
        any = true;
    }
    // The jar is looked up at each send, so a jar registered after Load goes with the next
    // request.
    const OffloadJar* jar = registry.GetJar();
    if (status == ZOK_SUCCESS && jar != nullptr) {
        status = SetImageInfo(&record, kImageInfoJar, static_cast<uint32_t>(jar->Size()), 0, jar->Sha256(),
                              jar->FileName());
        any = true;
    }
    // With neither image data nor a jar nothing is sent, and LoadImage then finds imageLoadStatus
    // still at ZOK_ERROR_IMAGE_NOT_LOADED and returns it.
    if (status != ZOK_SUCCESS || !any) {
        return status;
    }
    auto op = std::make_unique<OffloadHostOp>(OFFLOAD_OP_LOAD_IMAGE);
    status = op->OffloadPrepare(&record, sizeof(record));
    if (status != ZOK_SUCCESS) {
        return status;
    }
    op->SetCallback([this](ZokOffloadStatus answer, Data64Type& result) { return LoadImageCallback(answer, result); });
    OffloadStream& target = Stream();
    target.PushOp(std::move(op));
    // LoadImage reads imageLoadStatus as soon as this returns.
    return target.Synchronize();
}

ZokOffloadStatus OffloadImage::LoadImage()
{
    // Once the device has answered 0, later calls send nothing.
    if (imageLoadStatus == ZOK_SUCCESS) {
        return ZOK_SUCCESS;
    }
    ZokOffloadStatus result = SendLoadImage();
    // Trace: the first request is answered 2411, so the C image is copied to deviceImageAddr and
    // the request repeats. An answer of 2412 copies the jar to deviceJarAddr the same way. An
    // answer of 0 ends the loop with the result of the last send.
    for (;;) {
        uint32_t answer = imageLoadStatus;
        if (answer == ZOK_SUCCESS) {
            return result;
        }
        if (answer != ZOK_LOAD_IMAGE_SEND_C && answer != ZOK_LOAD_IMAGE_SEND_JAR) {
            ZOK_LOG_ERROR << "Failed to load image, imageLoadStatus = " << answer;
            // A failed send takes precedence; otherwise the device's own refusal is the result.
            return result != ZOK_SUCCESS ? result : static_cast<ZokOffloadStatus>(answer);
        }
        if (result != ZOK_SUCCESS) {
            return result;
        }
        // The bytes go on the same stream as the repeated request, so the
        // device has them before it looks again.
        const OffloadJar* jar = registry.GetJar();
        MemExchangeData copy{};
        if (answer == ZOK_LOAD_IMAGE_SEND_C) {
            copy = MemExchangeData{deviceImageAddr, size, reinterpret_cast<uint64_t>(localData), size};
        } else if (jar != nullptr) {
            copy = MemExchangeData{deviceJarAddr, jar->Size(), reinterpret_cast<uint64_t>(jar->Data()), jar->Size()};
        }
        ZokOffloadStatus queued = Stream().MemcpyH2DAsync(copy);
        if (queued != ZOK_SUCCESS) {
            return queued;
        }
        result = SendLoadImage();
    }
}

ZokOffloadStatus OffloadImage::GetEntries(void* localEntries, uint64_t entriesSize)
{
    std::lock_guard<std::mutex> guard(callLock);
    ZokOffloadStatus status = EntriesLocked(localEntries, entriesSize);
    // Run after the locked work so that a failure already answered here does not reach the next
    // call's stream.
    DropFailure();
    return status;
}

ZokOffloadStatus OffloadImage::EntriesLocked(void* localEntries, uint64_t entriesSize)
{
    // Stored before LoadImage so the first load request carries the entry count; once the image is
    // loaded, later counts are not sent.
    numEntries = entriesSize;
    ZokOffloadStatus status = LoadImage();
    if (status != ZOK_SUCCESS) {
        return status;
    }
    // GetFunction skips the upload once this is set.
    loaded = true;
    if (entriesSize == 0 || localEntries == nullptr) {
        ZOK_LOG_DEBUG << "don't need retrieve deviceEntries";
        return ZOK_SUCCESS;
    }
    OffloadStream& target = Stream();
    status = target.MemcpyD2HAsync(
        MemExchangeData{reinterpret_cast<uint64_t>(localEntries), entriesSize, deviceEntries, entriesSize});
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to DMA read, localEntries = " << localEntries
                      << ", deviceEntries = " << reinterpret_cast<const void*>(deviceEntries)
                      << ", entriesSize = " << entriesSize;
        return status;
    }
    status = target.Synchronize();
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to sync stream, res = " << status;
    }
    return status;
}

ZokOffloadStatus OffloadImage::GetFunction(const char* name, uint64_t nameLength, uint64_t* pFunc)
{
    std::lock_guard<std::mutex> guard(callLock);
    // Not loaded yet: the upload comes first.
    ZokOffloadStatus status = loaded ? ZOK_SUCCESS : EntriesLocked(nullptr, 0);
    if (status == ZOK_SUCCESS) {
        status = FunctionLocked(name, nameLength, pFunc);
    }
    DropFailure();
    return status;
}

ZokOffloadStatus OffloadImage::FunctionLocked(const char* name, uint64_t nameLength, uint64_t* pFunc)
{
    GetFuncData* made = nullptr;
    ZokOffloadStatus status = Create(NameRequest{name, nameLength}, made);
    if (status != ZOK_SUCCESS) {
        return status;
    }
    GetFuncDataHolder data(made);
    // The request's size picks a single message or a packet train.
    uint64_t dataSize = GetFuncDataSize(*data);
    std::unique_ptr<OffloadHostOp> op = MakeHostOp(OFFLOAD_OP_GET_FUNC, dataSize);
    status = op->OffloadPrepare(data.get(), dataSize);
    // Both OffloadPrepare versions copy the data, so the request can be freed before sending.
    data.reset();
    if (status != ZOK_SUCCESS) {
        return status;
    }
    // The address lands in memory the operation owns; the caller's is
    // written here, after the answer, never by a late one.
    auto answer = std::make_shared<AddressResult>();
    // The handler holds its own reference, so the AddressResult stays alive for an answer that
    // arrives after this function has returned on a failed Synchronize.
    op->SetCallback([answer](ZokOffloadStatus result, Data64Type& value) {
        if (result == ZOK_SUCCESS) {
            ZOK_LOG_DEBUG << "result is " << reinterpret_cast<const void*>(value) << " on GetFunctionCallback";
            answer->Store(value);
        }
        return result;
    });
    OffloadStream& target = Stream();
    target.PushOp(std::move(op));
    status = target.Synchronize();
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "Failed to sync stream on GetFunction, res = " << status;
        return status;
    }
    *pFunc = answer->devicePtr.load();
    return ZOK_SUCCESS;
}

}  // namespace Zok::Offload::Host
