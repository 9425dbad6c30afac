// A program unit an executor runs code from: a C shared object or a Java jar.
// The host announces it by size and SHA-256 and writes its bytes into receive
// buffers the image hands out; the verified bytes become a file named by the
// digest in the working directory, which the subclass then loads. LoadImage
// drives the whole exchange through GetImageStatus.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "offload_op_data.h"
#include "zok_unique_fd.h"
#include "zok_offload_status.h"

namespace Zok::Offload::Device {

// The 124-byte image record of the LoadImage data (size, count, digest, name).
using LoadImageInfo = Zok::Offload::ImageInfoTy;

enum ImageStatus : uint32_t {
    // Created, no buffer handed out yet.
    IMAGE_INIT = 0,
    // One buffer handed out; the host is expected to fill it.
    IMAGE_RECV_WAIT = 1,
    // No handed-out buffer holds the announced bytes and no file is present.
    IMAGE_RECV_RETRY = 2,
    // The file is present and waits to be loaded.
    IMAGE_FILE_SAVE = 3,
    // The last load failed; the next status pass loads again.
    IMAGE_LOAD_FAIL = 4,
    IMAGE_LOADED = 5,
};

// GetImageStatus mode that hands out one more buffer after a failed check.
constexpr int kImageModeNextBuffer = 2;
// Receive buffers one image hands out at most.
constexpr int kImageMaxRecvBufs = 8;

class OffloadImage {
public:
    // Takes size, count and digest from the record; nothing refers to the
    // record afterwards.
    explicit OffloadImage(const LoadImageInfo& info);
    virtual ~OffloadImage();
    OffloadImage(const OffloadImage&) = delete;
    OffloadImage& operator=(const OffloadImage&) = delete;

    // Address of an entry point; null for images that export none.
    virtual void* GetFunc(const std::string& name);
    // Loads the image file at path: 0 or 2405.
    virtual ZokOffloadStatus LoadImage(uint64_t& result) = 0;

    // Names the image after its digest and looks for a trusted file of that
    // name: 0, or 2405 when the name cannot be made.
    ZokOffloadStatus Init();
    // One pass of the status machine. Writes result only when it hands out a
    // buffer (its address, 0 when none could be made) or when it loads (the
    // load's result, 0 on failure).
    ImageStatus GetImageStatus(uint64_t& result, int mode);
    // LoadImage with the result thrown away.
    ZokOffloadStatus Load();

    ImageStatus GetStatus() const { return status.load(); }
    void SetLoaded() { status.store(IMAGE_LOADED); }
    void SetPath(const std::string& newPath) { path = newPath; }
    const std::string& GetPath() const { return path; }
    const std::string& GetName() const { return name; }

private:
    // The bytes of a receive buffer: a mapped memory file, zero until
    // written, so that only the pages the host's bytes land in take memory,
    // whatever size the host announced. Its digest is read through the
    // file, where pages never written read as zeros without taking memory.
    class RecvBytes {
    public:
        RecvBytes() = default;
        ~RecvBytes() { Reset(); }
        RecvBytes(const RecvBytes&) = delete;
        RecvBytes& operator=(const RecvBytes&) = delete;
        // Maps size bytes: false when it cannot.
        bool Map(size_t size);
        void Reset();
        uint8_t* Get() const { return data; }
        // SHA-256 of the bytes as 64 lower-case hex digits; "" on failure.
        std::string Digest() const;

    private:
        Zok::UniqueFd file;
        uint8_t* data = nullptr;
        size_t length = 0;
    };

    // A receive buffer and whether the link still lets the host write to it.
    struct RecvBuf {
        RecvBytes bytes;
        bool writable = false;
    };

    uint8_t* PrepareRecvBuf();
    bool CheckData(int index);
    bool SaveFile(int index);
    // True when the file of the digest's name exists and holds the announced
    // bytes; a file that does not is left to be replaced.
    bool TrustedFilePresent();
    // Takes every buffer out of the host's reach; the memory stays until the
    // image ends, since a write the link already accepted may still run.
    void CloseRecvBufs();
    ImageStatus LoadPass(uint64_t& result);

    // Announced size; negative means invalid.
    int32_t size;
    // The record's count, kept but not used.
    uint32_t num;
    // The digest as 64 hex digits; empty until Init.
    std::string name;
    // "./" + name after Init, or an absolute path set by SetPath.
    std::string path;
    // Buffer last written to the file; -1 before.
    int32_t savedIndex = -1;
    std::array<RecvBuf, kImageMaxRecvBufs> recvBufs;
    std::atomic<ImageStatus> status{IMAGE_INIT};
    // Serialises status passes, the buffers and the file check.
    std::mutex lock;
    std::array<unsigned char, kDigestLen> md{};
    // Buffers handed out so far, 0..8.
    int32_t recvBufCount = 0;
};

}  // namespace Zok::Offload::Device
