// The bounds-checked copy for buffers of any size: what the library takes
// in one call and what it takes only in pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zok_securec.h"

namespace {

using Zok::BoundedCopy;

// One byte more than the library copies at once, whole, and the byte
// behind the destination left alone; the checks memcpy_s makes hold for
// such copies too, and an empty copy is accepted.
TEST(BoundedCopyTest, CopiesPastTheLibraryLimitWholeAndRefusesWhatMemcpySRefuses)
{
    constexpr size_t kCount = RSIZE_MAX_MEM + 1;
    std::vector<unsigned char> from(kCount + 1);
    for (size_t i = 0; i < from.size(); ++i) {
        from[i] = static_cast<unsigned char>(i * 7 + i / 251);
    }
    std::vector<unsigned char> to(kCount + 1, 0xEE);
    ASSERT_EQ(BoundedCopy(to.data(), kCount, from.data(), kCount), EOK);
    EXPECT_EQ(std::memcmp(to.data(), from.data(), kCount), 0);
    EXPECT_EQ(to[kCount], 0xEE);

    struct Case {
        const char* name;
        void* dest;
        size_t destMax;
        const void* src;
        errno_t expected;
    };
    const Case cases[] = {
        {"no destination", nullptr, kCount, from.data(), ESNULLP},
        {"no source", to.data(), kCount, nullptr, ESNULLP},
        {"destination a byte short", to.data(), kCount - 1, from.data(), ESNOSPC},
        {"source overlaps the destination", from.data() + 1, kCount, from.data(), ESOVRLP},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BoundedCopy(c.dest, c.destMax, c.src, kCount), c.expected) << c.name;
    }
    EXPECT_EQ(BoundedCopy(to.data(), 1, from.data(), 0), EOK) << "nothing to copy";
    unsigned char small[4] = {};
    EXPECT_EQ(BoundedCopy(small, sizeof(small), "abcd", 4), EOK);
    EXPECT_EQ(std::memcmp(small, "abcd", 4), 0);
}

}  // namespace
