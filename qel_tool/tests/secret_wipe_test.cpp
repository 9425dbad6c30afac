/*
 * Tests that WipeSecret zeroes only the given byte range and does not crash on a null pointer.
 */
#include <gtest/gtest.h>

#include <string>

#include "secret_wipe.h"

namespace {

TEST(WipeSecret, ZeroesExactlyTheRange)
{
    char buffer[] = "secret-pass";
    Zok::WipeSecret(buffer + 1, 5);
    // Offsets 1 to 5 become zero, while the neighbouring "s" and "-pass" stay unchanged.
    EXPECT_EQ(std::string(buffer, sizeof(buffer) - 1), std::string("s\0\0\0\0\0-pass", 11));
    Zok::WipeSecret(nullptr, 4);
}

}  // namespace
