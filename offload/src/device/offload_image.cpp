/*
 * Drives the receive, verify, save and load cycle of an offloaded image. The constructor copies
 * the announced size and digest. Init names the file ./<hex digest> and skips reception when a
 * file of that name already verifies. GetImageStatus is called again and again under the lock: the
 * first call hands out a memfd-backed buffer that the host writes through the link, and later
 * calls digest each buffer, write the first that matches to disk, close host access and call the
 * subclass's LoadImage. Because the status is atomic, GetStatus reads it without the lock.
 */
#include "offload_image.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "host_region.h"
#include "offload_op_message.h"
#include "zok_file_replace.h"
#include "zok_log.h"
#include "zok_util.h"

namespace Zok::Offload::Device {

OffloadImage::OffloadImage(const LoadImageInfo& info)
    : size(static_cast<int32_t>(info.size)), num(info.num)
{
    // Copies exactly md.size() (kDigestLen) bytes of the announced digest.
    std::memcpy(md.data(), info.md, md.size());
}

OffloadImage::~OffloadImage()
{
    // Takes the buffers out of the host's reach; their mappings go with the RecvBytes members.
    CloseRecvBufs();
}

void* OffloadImage::GetFunc(const std::string& /* name */)
{
    return nullptr;
}

ZokOffloadStatus OffloadImage::Init()
{
    std::string digestText;
    ZokOffloadStatus ret = MDToStr(md.data(), digestText);
    if (ret != ZOK_SUCCESS) {
        ZOK_LOG_ERROR << "MDToStr error on OffloadImage::Init, ret is " << ret;
        return ZOK_ERROR_IMAGE_LOAD;
    }
    name = digestText;
    ZOK_LOG_DEBUG << "fileName is " << name;
    // The path is relative to the working directory of the process.
    path.append("./").append(name);

    std::lock_guard<std::mutex> guard(lock);
    if (TrustedFilePresent()) {
        status.store(IMAGE_FILE_SAVE);
        ZOK_LOG_DEBUG << name << " is exist, so set status to IMAGE_FILE_SAVE";
    }
    return ZOK_SUCCESS;
}

ImageStatus OffloadImage::GetImageStatus(uint64_t& result, int mode)
{
    std::lock_guard<std::mutex> guard(lock);
    ImageStatus current = status.load();
    if (current == IMAGE_INIT) {
        // Even when no buffer could be made (result 0), the status moves to IMAGE_RECV_WAIT.
        result = reinterpret_cast<uint64_t>(PrepareRecvBuf());
        status.store(IMAGE_RECV_WAIT);
        return IMAGE_RECV_WAIT;
    }
    if (current == IMAGE_RECV_RETRY && mode == kImageModeNextBuffer) {
        // The buffers were checked on the previous pass; this one only adds one.
        result = reinterpret_cast<uint64_t>(PrepareRecvBuf());
        return IMAGE_RECV_RETRY;
    }
    // There is no return after a save, so the same pass loads: in IMAGE_RECV_WAIT, buffer 0
    // matches and saves, the buffers close, the status becomes IMAGE_FILE_SAVE and LoadPass gives
    // IMAGE_LOADED.
    if (current == IMAGE_RECV_WAIT || current == IMAGE_RECV_RETRY) {
        bool saved = TrustedFilePresent();
        // Stops at the first buffer that both checks and saves; a trusted file already present
        // skips every buffer.
        for (int index = 0; !saved && index < recvBufCount; ++index) {
            saved = CheckData(index) && SaveFile(index);
        }
        if (!saved) {
            status.store(IMAGE_RECV_RETRY);
            return IMAGE_RECV_RETRY;
        }
        CloseRecvBufs();
        status.store(IMAGE_FILE_SAVE);
        current = IMAGE_FILE_SAVE;
    }
    if (current == IMAGE_FILE_SAVE || current == IMAGE_LOAD_FAIL) {
        return LoadPass(result);
    }
    // IMAGE_LOADED comes back unchanged; any other value is logged.
    if (current != IMAGE_LOADED) {
        ZOK_LOG_ERROR << "GetImageStatus error! status id " << current;
    }
    return current;
}

ImageStatus OffloadImage::LoadPass(uint64_t& result)
{
    // A failed load leaves IMAGE_LOAD_FAIL, so the next pass loads again without receiving the
    // bytes again.
    if (LoadImage(result) != ZOK_SUCCESS) {
        result = 0;
        ZOK_LOG_ERROR << "LoadImage failed!";
        status.store(IMAGE_LOAD_FAIL);
        return IMAGE_LOAD_FAIL;
    }
    status.store(IMAGE_LOADED);
    return IMAGE_LOADED;
}

ZokOffloadStatus OffloadImage::Load()
{
    uint64_t ignored = 0;
    return LoadImage(ignored);
}

uint8_t* OffloadImage::PrepareRecvBuf()
{
    // At most 8 buffers; a ninth request returns null and leaves the count alone.
    if (recvBufCount >= kImageMaxRecvBufs) {
        ZOK_LOG_WARN << "PrepareRecvBuf too many times";
        return nullptr;
    }
    if (size < 0) {
        ZOK_LOG_ERROR << "size is invalid, size is " << size;
        return nullptr;
    }
    // Slots fill in order and a failed attempt leaves its slot empty.
    RecvBuf& slot = recvBufs[recvBufCount];
    if (!slot.bytes.Map(static_cast<size_t>(size))) {
        ZOK_LOG_ERROR << "malloc error, size is " << size;
        return nullptr;
    }
    // A zero-length buffer takes no write, so the link has nothing to allow.
    if (size > 0) {
        // If the link refuses the region, the mapping is dropped and the count is not advanced, so
        // the next attempt reuses the slot.
        if (!OpenToHost(slot.bytes.Get(), static_cast<uint64_t>(size), HostAccess::Write)) {
            slot.bytes.Reset();
            return nullptr;
        }
        slot.writable = true;
    }
    ++recvBufCount;
    return slot.bytes.Get();
}

bool OffloadImage::CheckData(int index)
{
    if (size < 0) {
        ZOK_LOG_ERROR << "size is invalid, size is " << size;
        return false;
    }
    // The buffer's file holds exactly the announced size.
    std::string digest = recvBufs[index].bytes.Digest();
    // Both sides hold the digest as hex text, so equality means the bytes match the announcement;
    // an empty digest never matches.
    return !digest.empty() && digest == name;
}

bool OffloadImage::SaveFile(int index)
{
    // Written beside the final name and renamed over it only when every byte
    // reached the disk, so no reader ever sees a truncated image.
    if (!ReplaceFileContent(path, recvBufs[index].bytes.Get(), static_cast<size_t>(size))) {
        return false;
    }
    ZOK_LOG_DEBUG << "save file " << path;
    savedIndex = index;
    return true;
}

bool OffloadImage::TrustedFilePresent()
{
    struct stat info {};
    // A missing file returns false, and reception goes ahead.
    if (stat(path.c_str(), &info) != 0) {
        return false;
    }
    // The name promises the content; a file that breaks the promise (cut
    // short, changed on disk) is received again instead.
    if (!S_ISREG(info.st_mode) || !Utils::FileHashVerify(path, name)) {
        ZOK_LOG_WARN << name << " does not hold the bytes of its digest, it will be received again";
        return false;
    }
    return true;
}

bool OffloadImage::RecvBytes::Map(size_t size)
{
    // Any earlier mapping in this slot is dropped first.
    Reset();
    // An anonymous memory file; MFD_CLOEXEC keeps it out of programs started by exec.
    Zok::UniqueFd made(memfd_create("zok_image_recv", MFD_CLOEXEC));
    if (!made.Valid() || ftruncate(made.Get(), static_cast<off_t>(size)) != 0) {
        return false;
    }
    // An empty image still gets an address; nothing is ever read or written there.
    size_t mapped = size > 0 ? size : 1;
    void* addr = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, made.Get(), 0);
    if (addr == MAP_FAILED) {
        return false;
    }
    // The descriptor is kept open so that Digest can read the bytes through it.
    file = std::move(made);
    data = static_cast<uint8_t*>(addr);
    length = mapped;
    return true;
}

void OffloadImage::RecvBytes::Reset()
{
    if (data != nullptr) {
        munmap(data, length);
        data = nullptr;
        length = 0;
    }
    file.Reset();
}

std::string OffloadImage::RecvBytes::Digest() const
{
    // Rewinds first, since an earlier read may have moved the offset; a failed seek gives "".
    if (lseek(file.Get(), 0, SEEK_SET) != 0) {
        return "";
    }
    return Utils::GetDescriptorSHA256(file.Get());
}

void OffloadImage::CloseRecvBufs()
{
    for (RecvBuf& buf : recvBufs) {
        // Only regions still open are closed, and the flag is cleared, so a later call (the
        // destructor) skips them.
        if (buf.writable) {
            CloseToHost(buf.bytes.Get());
            buf.writable = false;
        }
    }
}

}  // namespace Zok::Offload::Device
