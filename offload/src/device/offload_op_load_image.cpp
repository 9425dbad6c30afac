/*
 * Runs the device side of LoadImage. Run loads the C image when its announced size is positive,
 * then the jar when one is announced, and stops at the first status that is not success. DoLoad
 * holds the image holder's lock only while PrepareLoad finds the slot's image or makes one; it
 * then asks that image for its status outside the lock and asks once more after a wait. For a jar,
 * ImageInfoDeal compares the announced digest with the application list's record, checks disk
 * room, deletes the old jar file and records the new one. Once a jar is accepted, a jar with a
 * different digest is refused.
 */
#include "offload_op_load_image.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "image_for_c.h"
#include "image_for_java.h"
#include "zok_app_info_manager.h"
#include "zok_common_ipc.h"
#include "zok_common_utils.h"
#include "zok_log.h"

namespace Zok::Offload::Device {

// Stays -1 until it is assigned. ImageInfoDeal looks up the application list by this tag.
int32_t g_executorTag = -1;
// Negative means there is no channel, so SendCleanInfoToDaemon only logs.
int32_t g_executorIpcId = -1;

namespace {

// Used only in log text. Every index other than the jar's reads as "c".
const char* Kind(uint32_t index)
{
    return index == kImageInfoJar ? "java" : "c";
}

// The unsigned size read as int32. A size of 2^31 or more turns negative, so it fails the ">= 1"
// tests in Run and DoLoad.
int32_t SignedSize(const LoadImageInfo& info)
{
    return static_cast<int32_t>(info.size);
}

std::string DigestText(const unsigned char* md)
{
    std::string text;
    MDToStr(md, text);
    return text;
}

// Only a name made of 64 lower-case hex digits is a jar file this executor
// wrote; any other text from the list must not name a file to delete.
bool IsDigestName(const std::string& name)
{
    return name.size() == 2 * kDigestLen &&
           name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Deletes the file in the working directory that is named by the recorded digest text. An empty
// record means no jar was ever taken.
void RemoveOldJar(const std::string& oldDigest)
{
    if (oldDigest.empty()) {
        return;
    }
    if (!IsDigestName(oldDigest)) {
        ZOK_LOG_WARN << "recorded jar is not named by a digest, it is left in place: " << oldDigest;
        return;
    }
    struct stat info {};
    // The file is checked before it is unlinked, so a missing file is not an error. The unlink
    // result is not checked.
    if (stat(oldDigest.c_str(), &info) == 0) {
        unlink(oldDigest.c_str());
    }
}

// The in-process service's Java image: the hosting JVM already runs with the
// application's classes, there is no application list to check a jar
// against, and nothing is transferred.
bool IsHostedJvmImage(const OffloadImage& image)
{
    // True only for ImageForJavaLib. PrepareLoad then skips the application-list check for an
    // existing jar slot.
    return dynamic_cast<const ImageForJavaLib*>(&image) != nullptr;
}

void LogImageInfo(const char* what, const LoadImageInfo& info)
{
    ZOK_LOG_DEBUG << what << " image info: size[" << info.size << "] num[" << info.num << "] md["
                  << DigestText(info.md) << "]";
}

}  // namespace

// f_bavail counts the blocks that unprivileged users may take. For example, 1000 blocks of 4096
// bytes give 4,096,000 free bytes.
int FreeDiskSpace(uint64_t& freeBytes)
{
    struct statfs info {};
    if (statfs("./", &info) != 0) {
        return errno;
    }
    freeBytes = static_cast<uint64_t>(info.f_bsize) * static_cast<uint64_t>(info.f_bavail);
    return 0;
}

OffloadOpLoadImageExec::OffloadOpLoadImageExec(LoadImageData* data, ImageInfoTy* imageState, LoadImageEnv env)
    : data(data), imageState(imageState), env(std::move(env))
{
}

ZokOffloadStatus OffloadOpLoadImageExec::Run()
{
    // Starts as a failure, so a C size below 1 fails without a load and the jar is never tried.
    ZokOffloadStatus status = ZOK_ERROR_IMAGE_LOAD;
    if (SignedSize(data->images[kImageInfoCImage]) >= 1) {
        status = DoLoad(kImageInfoCImage);
    }
    if (status != ZOK_SUCCESS) {
        ZOK_LOG_INFO << "load c image failed!";
        return status;
    }
    // This is a raw test for non-zero. A jar size of 2^31 or more passes here but is refused by
    // DoLoad's signed check.
    if (data->images[kImageInfoJar].size != 0) {
        status = DoLoad(kImageInfoJar);
        if (status != ZOK_SUCCESS) {
            ZOK_LOG_INFO << "load java image failed, res=" << status;
            return status;
        }
    }
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadOpLoadImageExec::DoLoad(uint32_t index)
{
    // Guards the images array index. It also refuses sizes that read below 1 through SignedSize.
    if (index > kImageInfoJar || SignedSize(data->images[index]) < 1) {
        return ZOK_ERROR_IMAGE_LOAD;
    }
    OffloadImage* image = nullptr;
    {
        // The lock covers only finding or making the slot's image. The image pointer stays usable
        // after the lock is released.
        std::lock_guard<std::mutex> guard(imageState->lock);
        ZokOffloadStatus status = PrepareLoad(index, image);
        if (status != ZOK_SUCCESS) {
            return status;
        }
    }
    // Status passes may wait and may start a JVM: outside the holder's lock,
    // serialised by the image's own.
    uint64_t value = 0;
    ImageStatus status = image->GetImageStatus(value, 0);
    // On a retry status, the first check waits kLoadImageRetryWait on env.clock. It then asks
    // again in the next-buffer mode.
    if (status == IMAGE_RECV_RETRY) {
        env.clock->SleepFor(kLoadImageRetryWait);
        status = image->GetImageStatus(value, kImageModeNextBuffer);
    }
    if (status == IMAGE_LOADED) {
        // Only the C image's load value becomes the answer. A loaded jar leaves result as the C
        // load set it.
        if (index == kImageInfoCImage) {
            result = value;
        }
        ZOK_LOG_DEBUG << "load " << Kind(index) << " image success";
        return ZOK_SUCCESS;
    }
    if (status == IMAGE_LOAD_FAIL) {
        return ZOK_ERROR_IMAGE_LOAD;
    }
    // Any status other than loaded or failed: a non-zero value is a buffer address for the host to
    // fill. Zero means no buffer was given, which is reported as too many retries.
    result = value;
    if (value != 0) {
        ZOK_LOG_DEBUG << Kind(index) << " image not exist";
        return index == kImageInfoJar ? ZOK_LOAD_IMAGE_SEND_JAR : ZOK_LOAD_IMAGE_SEND_C;
    }
    ZOK_LOG_ERROR << "load " << Kind(index) << " image too many retries";
    return ZOK_ERROR_IMAGE_RETRIES;
}

ZokOffloadStatus OffloadOpLoadImageExec::PrepareLoad(uint32_t index, OffloadImage*& image)
{
    const LoadImageInfo& info = data->images[index];
    bool isJar = index == kImageInfoJar;
    // The reference is to the holder's slot itself, so assigning to it below installs the image
    // for later operations.
    std::unique_ptr<OffloadImage>& slot = isJar ? imageState->javaImage : imageState->cImage;
    if (slot == nullptr) {
        std::unique_ptr<OffloadImage> made;
        if (isJar) {
            ZOK_LOG_DEBUG << "new jvm env start";
            // A new jar slot is filled only after the application-list check passes.
            ZokOffloadStatus status = ImageInfoDeal(info);
            if (status != ZOK_SUCCESS) {
                return status;
            }
            made = std::make_unique<ImageForJAVA>(info);
        } else {
            made = std::make_unique<ImageForC>(info);
        }
        // An image that cannot even be named has nothing the host could fill.
        if (made->Init() != ZOK_SUCCESS) {
            // The slot stays empty when Init fails, so the next LoadImage builds a new image.
            return ZOK_ERROR_IMAGE_LOAD;
        }
        slot = std::move(made);
    } else if (isJar && !IsHostedJvmImage(*slot)) {
        ZokOffloadStatus status = ImageInfoDeal(info);
        if (status != ZOK_SUCCESS) {
            return status;
        }
    }
    image = slot.get();
    return ZOK_SUCCESS;
}

ZokOffloadStatus OffloadOpLoadImageExec::ImageInfoDeal(const LoadImageInfo& jar)
{
    // strnlen bounds the name to the field, so a name without a terminating NUL stays inside the
    // record.
    std::string name(jar.name, strnlen(jar.name, sizeof(jar.name)));
    std::string digest = DigestText(jar.md);
    AppInfoManager& apps = AppInfoManager::GetInstance();
    // The list is read from disk again on each check.
    if (apps.ReadAppInfo() != 0) {
        ZOK_LOG_ERROR << "executor read zok_executor_list.info failed";
        return ZOK_ERROR_APP_INFO_READ;
    }
    if (!apps.IsAppInList(g_executorTag)) {
        ZOK_LOG_ERROR << "not find app info, tag=" << g_executorTag;
        return ZOK_ERROR_APP_NOT_FOUND;
    }
    ApplicationInfo app = apps.GetAppInfoByTag(g_executorTag);
    if (app.jar_md != digest) {
        // Once a jar is accepted, a jar with a different digest is refused for the life of the
        // holder.
        if (imageState->jarAccepted) {
            ZOK_LOG_ERROR << "app is working, can update app jar";
            return ZOK_ERROR_APP_WORKING;
        }
        if (!IsDiskSpaceEnough(app.jar_size, SignedSize(jar))) {
            // An application that already recorded a jar keeps it. An application with no jar size
            // recorded also asks the daemon to clean up.
            if (app.jar_size != 0) {
                ZOK_LOG_WARN << "not enough disk space to update app jar";
                return ZOK_ERROR_APP_UPDATE;
            }
            ZOK_LOG_ERROR << "not enough disk space to accept new app offload";
            SendCleanInfoToDaemon();
            return ZOK_ERROR_APP_UPDATE;
        }
        // The old file is deleted before the new digest is recorded, so the list never names two
        // jars for one application.
        RemoveOldJar(app.jar_md);
        app.jar_md = digest;
        app.jar_name = name;
        app.jar_size = SignedSize(jar);
        apps.ModifyAppJarInfo(app);
    }
    ZOK_LOG_DEBUG << "jar jar image is the same";
    // Set also when the digest already matched.
    imageState->jarAccepted = true;
    return ZOK_SUCCESS;
}

// For example, old 100 and new 300 need 200 free bytes. Old 100 and new 50 give -150, which always
// fits. A failed query counts as no room.
bool OffloadOpLoadImageExec::IsDiskSpaceEnough(int32_t oldSize, int32_t newSize)
{
    uint64_t freeBytes = 0;
    int err = env.freeDiskSpace(freeBytes);
    if (err != 0) {
        ZOK_LOG_ERROR << "get disk info failed, error:" << Common::StringErrno(err);
        return false;
    }
    // The old jar's file goes when the new one is taken, so its room counts.
    int64_t needed = static_cast<int64_t>(newSize) - oldSize;
    return needed <= 0 || freeBytes >= static_cast<uint64_t>(needed);
}

void OffloadOpLoadImageExec::PrintOpInfo()
{
    ZOK_LOG_INFO << "Operation LoadImage some image not exist";
    LogImageInfo("C", data->images[kImageInfoCImage]);
    LogImageInfo("JAVA", data->images[kImageInfoJar]);
}

std::unique_ptr<OffloadOpExecBase> MakeLoadImageExec(const OpData& opData, const LoadImageStartVal* startVal)
{
    // The size check ensures that both image records arrived before Run indexes them.
    if (startVal == nullptr || startVal->images == nullptr || opData.size < sizeof(LoadImageData)) {
        return nullptr;
    }
    return std::make_unique<OffloadOpLoadImageExec>(static_cast<LoadImageData*>(opData.data), startVal->images);
}

void SendCleanInfoToDaemon()
{
    if (g_executorIpcId < 0) {
        ZOK_LOG_ERROR << "executor ipc id error val=" << g_executorIpcId << ", please clean work dir";
        return;
    }
    ExecutorOffloadMsg message;
    message.status = CLEAN;
    // Success only when the whole IPC frame was sent.
    if (ZokCommonIPCSend(g_executorIpcId, EXECUTOR_OFFLOAD_MSG, message, IPC_FRAME_SIZE) == IPC_FRAME_SIZE) {
        ZOK_LOG_DEBUG << "send clean info to daemon success";
    } else {
        ZOK_LOG_ERROR << "executor ipc send error, please clean work dir";
    }
}

void GetMdFromStr(const std::string& text, unsigned char* md)
{
    constexpr int kHexBase = 16;
    // Reads pair i at text offset 2*i. Text shorter than 64 characters throws inside the try, so
    // that byte is logged and left unchanged.
    for (uint32_t i = 0; i < kDigestLen; ++i) {
        try {
            md[i] = static_cast<unsigned char>(std::stoi(text.substr(2 * i, 2), nullptr, kHexBase));
        } catch (const std::invalid_argument& e) {
            ZOK_LOG_ERROR << "GetMdFromStr: invalid_argument " << e.what();
        } catch (const std::out_of_range& e) {
            ZOK_LOG_ERROR << "GetMdFromStr: out_of_range " << e.what();
        } catch (const std::exception& e) {
            ZOK_LOG_ERROR << "GetMdFromStr: error occurred, " << e.what();
        }
    }
}

}  // namespace Zok::Offload::Device
