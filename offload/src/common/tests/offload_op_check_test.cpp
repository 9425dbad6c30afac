/*
 * Tests CheckOpData, which accepts or refuses a received op buffer given its op type and byte
 * count. Each case fills a zeroed Received buffer, copies exactly `size` bytes of it to a block of
 * that length, and expects a status for that copy. The cases cover records cut short, strings with
 * no NUL, argument counts whose byte size overflows or exceeds the data, name lengths past the
 * data, and a type with no record.
 */
#include "offload_op_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "offload_op_message.h"

namespace Zok::Offload {
namespace {

// Received data on the heap, exactly as long as what arrived, so a read past
// its end is caught by the address sanitizer.
struct Received {
    // The buffer is zeroed by the trailing (), rounded up to whole 8-byte words plus one spare, so
    // As<T> casts are 8-aligned; size 15 gives (15 + 7) / 8 + 1 = 3 words, 24 bytes.
    explicit Received(size_t size) : size(size), bytes(new uint64_t[(size + 7) / 8 + 1]()) {}
    uint8_t* Data() { return reinterpret_cast<uint8_t*>(bytes.get()); }
    template <typename T>
    T* As() { return reinterpret_cast<T*>(Data()); }
    size_t size;
    std::unique_ptr<uint64_t[]> bytes;
};

// A heap block of exactly `size` bytes holding a copy of the prefix of src.
std::unique_ptr<uint8_t[]> Exact(Received& src, size_t size)
{
    // A zero size still allocates one byte, so new[] has a block, and memcpy copies nothing.
    std::unique_ptr<uint8_t[]> block(new uint8_t[size == 0 ? 1 : size]);
    std::memcpy(block.get(), src.Data(), size);
    return block;
}

struct Case {
    const char* what;
    uint32_t opType;
    size_t size;
    std::function<void(Received&)> fill;
    ZokOffloadStatus expected;
};

// Leaves the buffer all zero.
void Fill(Received&) {}

TEST(OffloadCheckOpData, RefusesRecordsTheReceivedBytesDoNotHold)
{
    // Each whole size is accepted and one byte less is refused. For run, a 16-byte head plus 8
    // bytes per word gives 16 + 29 × 8 = 248 and 16 + 59 × 8 = 488 ≤ 492, while 60 words need 496.
    // A count of 2^61 + 1 times 8 wraps to 8 in 64 bits.
    const Case cases[] = {
        {"init device whole", OFFLOAD_OP_INIT_DEVICE, 128, Fill, ZOK_SUCCESS},
        {"init device truncated", OFFLOAD_OP_INIT_DEVICE, 127, Fill, ZOK_ERROR_INVALID_ARGUMENT},
        {"app name of 100 characters", OFFLOAD_OP_INIT_DEVICE, 128,
         [](Received& r) { std::memset(r.As<OffloadOpInitDeviceData>()->appName, 'a', 100); }, ZOK_SUCCESS},
        {"app name without NUL", OFFLOAD_OP_INIT_DEVICE, 128,
         [](Received& r) { std::memset(r.As<OffloadOpInitDeviceData>()->appName, 'a', 101); },
         ZOK_ERROR_INVALID_ARGUMENT},
        {"device info", OFFLOAD_OP_GET_DEVICE_INFO, 8, Fill, ZOK_SUCCESS},
        {"device info truncated", OFFLOAD_OP_GET_DEVICE_INFO, 7, Fill, ZOK_ERROR_INVALID_ARGUMENT},
        {"load image whole", OFFLOAD_OP_LOAD_IMAGE, 248, Fill, ZOK_SUCCESS},
        {"load image truncated", OFFLOAD_OP_LOAD_IMAGE, 247, Fill, ZOK_ERROR_INVALID_ARGUMENT},
        {"jar name without NUL", OFFLOAD_OP_LOAD_IMAGE, 248,
         [](Received& r) { std::memset(r.As<LoadImageData>()->images[1].name, 'j', 84); },
         ZOK_ERROR_INVALID_ARGUMENT},
        {"image name without NUL", OFFLOAD_OP_LOAD_IMAGE, 248,
         [](Received& r) { std::memset(r.As<LoadImageData>()->images[0].name, 'c', 84); },
         ZOK_ERROR_INVALID_ARGUMENT},
        {"alloc", OFFLOAD_OP_ALLOC, 16, Fill, ZOK_SUCCESS},
        {"alloc truncated", OFFLOAD_OP_ALLOC, 15, Fill, ZOK_ERROR_INVALID_ARGUMENT},
        {"free truncated", OFFLOAD_OP_FREE, 7, Fill, ZOK_ERROR_INVALID_ARGUMENT},
        {"exchange truncated", OFFLOAD_OP_MEM_EXCHANGE, 31, Fill, ZOK_ERROR_INVALID_ARGUMENT},
        {"destroy", OFFLOAD_OP_DESTROY, 12, Fill, ZOK_SUCCESS},
        {"destroy truncated", OFFLOAD_OP_DESTROY, 11, Fill, ZOK_ERROR_INVALID_ARGUMENT},
        {"heartbeat truncated", OFFLOAD_OP_HEARTBEAT, 3, Fill, ZOK_ERROR_INVALID_ARGUMENT},
        {"run: 30 words in a single message's 248 bytes", OFFLOAD_OP_FUNC_RUN, 248,
         [](Received& r) { r.As<RunData>()->argNum = 30; }, ZOK_ERROR_INVALID_ARGUMENT},
        {"run: 29 words fill 248 bytes exactly", OFFLOAD_OP_FUNC_RUN, 248,
         [](Received& r) { r.As<RunData>()->argNum = 29; }, ZOK_SUCCESS},
        {"run: 60 words in a joined 492 bytes", OFFLOAD_OP_FUNC_RUN, 492,
         [](Received& r) { r.As<RunData>()->argNum = 60; }, ZOK_ERROR_INVALID_ARGUMENT},
        {"run: 59 words in a joined 492 bytes", OFFLOAD_OP_FUNC_RUN, 492,
         [](Received& r) { r.As<RunData>()->argNum = 59; }, ZOK_SUCCESS},
        {"run: count that wraps the size", OFFLOAD_OP_FUNC_RUN, 248,
         [](Received& r) { r.As<RunData>()->argNum = 0x2000000000000001ULL; }, ZOK_ERROR_INVALID_ARGUMENT},
        {"run: head truncated", OFFLOAD_OP_FUNC_RUN, 15, Fill, ZOK_ERROR_INVALID_ARGUMENT},
        {"lookup: name ends at the last byte", OFFLOAD_OP_GET_FUNC, 248,
         [](Received& r) {
             // The name starts 4 bytes in, so 4 + 243 bytes leave the last of 248 bytes zero as
             // its NUL.
             r.As<GetFuncData>()->len = 243;
             std::memset(r.As<GetFuncData>()->FuncName(), 'f', 243);
         },
         ZOK_SUCCESS},
        {"lookup: length one past the data", OFFLOAD_OP_GET_FUNC, 248,
         [](Received& r) { r.As<GetFuncData>()->len = 244; }, ZOK_ERROR_INVALID_ARGUMENT},
        {"lookup: largest length", OFFLOAD_OP_GET_FUNC, 248,
         [](Received& r) { r.As<GetFuncData>()->len = std::numeric_limits<uint32_t>::max(); },
         ZOK_ERROR_INVALID_ARGUMENT},
        {"lookup: name without NUL", OFFLOAD_OP_GET_FUNC, 248,
         [](Received& r) {
             // A small length is not enough: no NUL appears anywhere in the 244 name bytes.
             r.As<GetFuncData>()->len = 10;
             std::memset(r.As<GetFuncData>()->FuncName(), 'f', 244);
         },
         ZOK_ERROR_INVALID_ARGUMENT},
        {"lookup: name shorter than its length", OFFLOAD_OP_GET_FUNC, 248,
         [](Received& r) {
             r.As<GetFuncData>()->len = 10;
             std::memset(r.As<GetFuncData>()->FuncName(), 'f', 244);
             // A NUL before the stated length of 10 is accepted.
             r.As<GetFuncData>()->FuncName()[4] = '\0';
         },
         ZOK_SUCCESS},
        {"lookup: length field truncated", OFFLOAD_OP_GET_FUNC, 4, Fill, ZOK_ERROR_INVALID_ARGUMENT},
        {"type without a record", 3, 248, Fill, ZOK_ERROR_INVALID_OPERATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // At least 512 bytes, so each fill writes inside the buffer even when the case's size is
        // smaller.
        Received received(std::max<size_t>(c.size, 512));
        c.fill(received);
        // Only the first `size` bytes reach CheckOpData, in a block of exactly that length.
        std::unique_ptr<uint8_t[]> exact = Exact(received, c.size);
        EXPECT_EQ(CheckOpData(c.opType, exact.get(), c.size), c.expected);
    }
}

TEST(OffloadCheckOpData, RefusesNoData)
{
    // Null data is refused even with a non-zero size.
    EXPECT_EQ(CheckOpData(OFFLOAD_OP_HEARTBEAT, nullptr, 4), ZOK_ERROR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace Zok::Offload
