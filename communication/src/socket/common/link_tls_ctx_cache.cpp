#include "link_tls_ctx_cache.h"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <utility>

namespace Zok::Offload::Socket {

namespace {

// The key manager's files beside the certificate: the encrypted pass phrase
// and the two halves of the key store that decrypts it. A master-key
// rotation rewrites them, so they count as the context's files too.
const char* const kKeyManagerFiles[] = {"service.pw", "service.ksfa", "service.ksfb"};

std::string Sibling(const std::string& path, const char* name)
{
    size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
}

bool SameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool LinkTlsCtxCache::FileStamp::operator==(const FileStamp& other) const
{
    return dev == other.dev && ino == other.ino && size == other.size && SameTime(mtime, other.mtime) &&
           SameTime(ctime, other.ctime);
}

LinkTlsCtxCache& LinkTlsCtxCache::Server()
{
    // Never destroyed: a context freed after the TLS library's own clean-up at exit would crash.
    static auto* cache = new LinkTlsCtxCache();
    return *cache;
}

LinkTlsCtxCache& LinkTlsCtxCache::Client()
{
    static auto* cache = new LinkTlsCtxCache();
    return *cache;
}

void LinkTlsCtxCache::ClearAll()
{
    Server().Clear();
    Client().Clear();
}

std::vector<LinkTlsCtxCache::FileStamp> LinkTlsCtxCache::Stamp(const LinkTlsFiles& files)
{
    std::vector<std::string> paths = {files.certPath, files.keyPath, files.caPath};
    for (const char* name : kKeyManagerFiles) {
        paths.push_back(Sibling(files.certPath, name));
    }
    std::vector<FileStamp> stamps(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        struct stat st {};
        if (stat(paths[i].c_str(), &st) == 0) {
            stamps[i].dev = st.st_dev;
            stamps[i].ino = st.st_ino;
            stamps[i].size = st.st_size;
            stamps[i].mtime = st.st_mtim;
            stamps[i].ctime = st.st_ctim;
        }
    }
    return stamps;
}

SSL_CTX* LinkTlsCtxCache::Get(const LinkTlsFiles& files, bool restore, const Builder& build)
{
    if (restore || files.certPath.empty() || files.keyPath.empty() || files.caPath.empty()) {
        return build();
    }
    if (SSL_CTX* ctx = Reuse(Stamp(files))) {
        return ctx;
    }
    std::lock_guard<std::mutex> building(buildMutex);
    // Stamped before the build: a file changed while it runs is seen next time.
    std::vector<FileStamp> stamps = Stamp(files);
    if (SSL_CTX* ctx = Reuse(stamps)) {
        return ctx;
    }
    SSL_CTX* ctx = build();
    Keep(ctx, std::move(stamps));
    return ctx;
}

SSL_CTX* LinkTlsCtxCache::Reuse(const std::vector<FileStamp>& stamps)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (kept == nullptr || stamps != keptStamps) {
        return nullptr;
    }
    SSL_CTX_up_ref(kept);
    return kept;
}

void LinkTlsCtxCache::Keep(SSL_CTX* ctx, std::vector<FileStamp> stamps)
{
    if (ctx != nullptr) {
        SSL_CTX_up_ref(ctx);
    }
    SSL_CTX* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        old = std::exchange(kept, ctx);
        keptStamps = std::move(stamps);
    }
    // Connections still using it hold their own references.
    SSL_CTX_free(old);
}

void LinkTlsCtxCache::Clear()
{
    Keep(nullptr, {});
}

}  // namespace Zok::Offload::Socket
