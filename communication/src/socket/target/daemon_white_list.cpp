// Loading the IP white list of the daemon channel: the encrypted file is read,
// decrypted with the key library and applied; the decrypted text is wiped.
#include <cerrno>
#include <new>

#include "daemon_channel.h"
#include "ruv_api.h"
#include "secret_wipe.h"
#include "zok_cert_config.h"
#include "zok_common_interface.h"

namespace Zok::Offload::Socket::Device::Api::V1 {

namespace {

// The white-list file holds one cipher block; this size and above is refused.
constexpr uint32_t whiteListFileLimit = 80100;
// Key-library domain of the white list.
constexpr uint32_t whiteListDomain = 0;

// A heap block of decrypted text, wiped before it is freed.
class PlainBlock {
public:
    explicit PlainBlock(size_t size) : size_(size), data_(new (std::nothrow) unsigned char[size]()) {}
    ~PlainBlock() { Zok::WipeSecret(data_.get(), size_); }
    PlainBlock(const PlainBlock&) = delete;
    PlainBlock& operator=(const PlainBlock&) = delete;
    unsigned char* Get() { return data_.get(); }

private:
    size_t size_;
    std::unique_ptr<unsigned char[]> data_;
};

}  // namespace

int DaemonChannelTy::ReadIpWhiteList()
{
    std::string path = ZokCertConfig::GetInstance().GetWhiteListPath(false);
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]read ip white list failed, " << Common::StringErrno(err) << ". channelId=" << channelId
                      << " ";
        return -1;
    }
    in.seekg(0, std::ios::end);
    auto size = static_cast<uint32_t>(in.tellg());
    in.seekg(0, std::ios::beg);
    if (size == 0) {
        ZOK_LOG_INFO << "[LINK]ip white list len = 0, all ip is illegal ip" << ". channelId=" << channelId << " ";
        ipCheckUtil.Clean();
        return 0;
    }
    if (size >= whiteListFileLimit) {
        ZOK_LOG_ERROR << "[LINK]ip white list len=" << size << ", ensure it on the interval (0, " << whiteListFileLimit
                      << ")" << ". channelId=" << channelId << " ";
        return -1;
    }
    return DealIpWhiteList(in, size);
}

int DaemonChannelTy::DealIpWhiteList(std::ifstream& in, uint32_t size)
{
    std::unique_ptr<unsigned char[]> cipher(new (std::nothrow) unsigned char[size]);
    if (cipher == nullptr) {
        ZOK_LOG_ERROR << "[LINK]malloc buff failed. len=" << size << ". channelId=" << channelId << " ";
        return -9;
    }
    // A file that shrank or failed under the read would be decrypted from
    // whatever the buffer held.
    if (!in.read(reinterpret_cast<char*>(cipher.get()), size) || in.gcount() != static_cast<std::streamsize>(size)) {
        int err = errno;
        ZOK_LOG_ERROR << "[LINK]read ip white list failed, " << Common::StringErrno(err) << " len=" << size
                      << " read=" << in.gcount() << ". channelId=" << channelId << " ";
        return -1;
    }
    // One byte more for the terminating NUL.
    PlainBlock plain(static_cast<size_t>(size) + 1);
    if (plain.Get() == nullptr) {
        ZOK_LOG_ERROR << "[LINK]malloc realIp failed. len=" << size << ". channelId=" << channelId << " ";
        return -9;
    }
    uint32_t plainLength = size;
    unsigned ret = RuvDecryptEx(whiteListDomain, cipher.get(), size, plain.Get(), &plainLength);
    if (ret != 0 || plainLength > size) {
        ZOK_LOG_ERROR << "[LINK]RuvDecryptEx_Normal failed. len=" << plainLength << "ret " << ret
                      << ". channelId=" << channelId << " ";
        return ret != 0 ? static_cast<int>(ret) : -1;
    }
    // The list is the plain text up to its first NUL.
    plain.Get()[plainLength] = '\0';
    std::string list(reinterpret_cast<const char*>(plain.Get()));
    int applied = ipCheckUtil.AddAndUpdateCheckList(list);
    Zok::WipeSecret(list.data(), list.size());
    if (applied != 0) {
        ZOK_LOG_ERROR << "[LINK]Deal ip_white_list failed " << ". channelId=" << channelId << " ";
        return -1;
    }
    ZOK_LOG_INFO << "[LINK]Load ip_white_list success." << ". channelId=" << channelId << " ";
    return 0;
}

}  // namespace Zok::Offload::Socket::Device::Api::V1
