// Stands in for the device binding library in the engine's tests, installed
// in a temporary device layout as "lib/libhostbridge_device.so": the Java
// entry under its link name, and plain functions that tests look up with
// GetFunc and call with FuncRun.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "offload_buffer.h"

#define ZOK_TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<uint64_t> g_calls{0};
}  // namespace

namespace jni {

// Answers with the two strings' lengths and appends "<string 1> <string 2>"
// to ./binding_entry.log in the caller's working directory.
__attribute__((visibility("default"))) void DeviceJNIOffload(OffloadInTy* in, OffloadOutTy* out)
{
    out->magic = kOffloadOutMagic;
    out->length = in->len1 + in->len2;
    if (FILE* log = std::fopen("binding_entry.log", "a")) {
        std::fprintf(log, "%s %s\n", in->data, in->data + in->len1);
        std::fclose(log);
    }
}

}  // namespace jni

// Counts its calls; tests read the count with zok_test_calls.
ZOK_TEST_EXPORT void zok_test_count()
{
    ++g_calls;
}

ZOK_TEST_EXPORT uint64_t zok_test_calls()
{
    return g_calls.load();
}

// Blocks until a byte can be read from the descriptor.
ZOK_TEST_EXPORT void zok_test_block_on(int64_t fd)
{
    char byte = 0;
    (void)read(static_cast<int>(fd), &byte, 1);
    ++g_calls;
}

// Blocks until a byte can be read from fd, stores a marker at *out, then
// writes a byte to doneFd: a call that still writes to device memory late.
ZOK_TEST_EXPORT void zok_test_store_after(int64_t fd, uint64_t* out, int64_t doneFd)
{
    char byte = 0;
    (void)read(static_cast<int>(fd), &byte, 1);
    *out = 0x5EED5EED5EED5EEDULL;
    ++g_calls;
    (void)write(static_cast<int>(doneFd), &byte, 1);
}

// Stores its 63 value arguments at out[0..62] and a marker at out[63].
#define ZOK_ARGS8(p) uint64_t p##0, uint64_t p##1, uint64_t p##2, uint64_t p##3, uint64_t p##4, uint64_t p##5, \
                     uint64_t p##6, uint64_t p##7
#define ZOK_STORE8(p, base)                                                                             \
    out[base + 0] = p##0, out[base + 1] = p##1, out[base + 2] = p##2, out[base + 3] = p##3,              \
    out[base + 4] = p##4, out[base + 5] = p##5, out[base + 6] = p##6, out[base + 7] = p##7
ZOK_TEST_EXPORT void zok_test_store63(uint64_t* out, ZOK_ARGS8(a), ZOK_ARGS8(b), ZOK_ARGS8(c), ZOK_ARGS8(d),
                                      ZOK_ARGS8(e), ZOK_ARGS8(f), ZOK_ARGS8(g), uint64_t h0, uint64_t h1,
                                      uint64_t h2, uint64_t h3, uint64_t h4, uint64_t h5, uint64_t h6)
{
    ZOK_STORE8(a, 0);
    ZOK_STORE8(b, 8);
    ZOK_STORE8(c, 16);
    ZOK_STORE8(d, 24);
    ZOK_STORE8(e, 32);
    ZOK_STORE8(f, 40);
    ZOK_STORE8(g, 48);
    out[56] = h0, out[57] = h1, out[58] = h2, out[59] = h3, out[60] = h4, out[61] = h5, out[62] = h6;
    out[63] = 0xD0D0D0D0D0D0D0D0ULL;
}
