// The TLS context of each end, built once and shared by the connections that
// follow while the files it was built from stay as they were. Building one
// loads the certificate, the CA and the private key, whose pass phrase the
// key manager decrypts: too much to repeat for every connection. A change of
// any of those files (certificate, key, CA, pass phrase, key store) is seen
// before the next connection, which then gets a new context.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace Zok::Offload::Socket {

// The files a context is built from, as the certificate configuration names them.
struct LinkTlsFiles {
    std::string certPath;
    std::string keyPath;
    std::string caPath;
};

class LinkTlsCtxCache {
public:
    // Builds a new context; null on failure (the builder has logged and
    // cleaned up). A context it returns carries one reference.
    using Builder = std::function<SSL_CTX*()>;

    // The device end's server context and the host end's client context.
    static LinkTlsCtxCache& Server();
    static LinkTlsCtxCache& Client();
    // Forgets both kept contexts (a new pass-phrase source).
    static void ClearAll();

    // A context for one connection, carrying one reference for the caller.
    // The kept one when none of the files changed since it was built; else a
    // new one from `build`, kept for the next connections. With restore (the
    // files were just put back from their backups) always a new one, not kept.
    // Nothing is kept while a path is empty: the build fails then anyway.
    SSL_CTX* Get(const LinkTlsFiles& files, bool restore, const Builder& build);
    void Clear();

    LinkTlsCtxCache() = default;
    LinkTlsCtxCache(const LinkTlsCtxCache&) = delete;
    LinkTlsCtxCache& operator=(const LinkTlsCtxCache&) = delete;

private:
    // What tells one version of a file from another; all zero for a missing file.
    struct FileStamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        timespec ctime{};

        bool operator==(const FileStamp& other) const;
    };

    static std::vector<FileStamp> Stamp(const LinkTlsFiles& files);
    // Takes the kept context with a reference for the caller when its stamps match; else null.
    SSL_CTX* Reuse(const std::vector<FileStamp>& stamps);
    void Keep(SSL_CTX* ctx, std::vector<FileStamp> stamps);

    std::mutex mutex;
    SSL_CTX* kept = nullptr;
    std::vector<FileStamp> keptStamps;
    // One build at a time: connections that arrive meanwhile reuse its result.
    std::mutex buildMutex;
};

}  // namespace Zok::Offload::Socket
