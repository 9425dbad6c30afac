// Reading a configured image record of "executor.conf": a record that is not
// what the run environment expects leaves no image (size 0, empty name and
// digest) and logs why.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>
#include "offload_executor_manager.h"
#include "offload_test_log.h"

namespace Zok::Offload::Device {
namespace {

using OffloadTest::TestLog;

// The digest is 64 characters long, which the record needs; the "short digest" case uses 63 and
// expects the "63 vs 64" error.
const std::string kMd(64, 'a');

std::string Record(const std::string& size, const std::string& md = kMd)
{
    // The size text is spliced in as raw JSON, so "4096.0", "true", "null" and "\"4096\"" reach
    // from_json as a float, a boolean, a null and a string.
    return R"({"image_name": "c.so", "image_md": ")" + md + R"(", "image_size": )" + size + "}";
}

TEST(ConfImageRecord, SizeMustBeAWholeNumberThatFitsThirtyTwoBits)
{
    const std::string jsonError = "error occurred when writing json to ConfImage, errMsg: ";
    const std::string typeError = jsonError + "[json.exception.type_error.302] ";
    // Expected refusal for numbers and booleans: the shown value is the parsed one re-serialized,
    // which is why "1e300" is logged as "1e+300".
    auto notWhole = [&typeError](const std::string& shown) {
        return typeError + "type must be a whole number within 0..4294967295, but is " + shown;
    };
    struct Case {
        const char* name;
        std::string text;
        // Expected size; 0 means the record was refused.
        uint32_t size;
        // The start of the error line; empty when none is logged.
        std::string logPart;
    };
    // A zero fraction part is accepted only within range: "4096.0" gives 4096, while
    // "4294967296.0" is refused like "4294967296".
    const Case cases[] = {
        {"whole size", Record("4096"), 4096, ""},
        {"zero", Record("0"), 0, ""},
        {"largest 32-bit value", Record("4294967295"), 4294967295u, ""},
        {"whole size written with a fraction part", Record("4096.0"), 4096, ""},
        {"fractional", Record("1.5"), 0, notWhole("1.5")},
        {"negative", Record("-1"), 0, notWhole("-1")},
        {"negative fraction", Record("-0.5"), 0, notWhole("-0.5")},
        {"one past 32 bits", Record("4294967296"), 0, notWhole("4294967296")},
        {"past 32 bits with a fraction part", Record("4294967296.0"), 0, notWhole("4294967296.0")},
        {"far too large", Record("1e300"), 0, notWhole("1e+300")},
        {"boolean", Record("true"), 0, notWhole("true")},
        {"text", Record(R"("4096")"), 0, typeError + "type must be number, but is string"},
        {"null", Record("null"), 0, typeError + "type must be number, but is null"},
        {"no size", R"({"image_name": "c.so", "image_md": ")" + kMd + R"("})", 0,
         jsonError + "[json.exception.out_of_range.403] key 'image_size' not found"},
        {"short digest", Record("4096", std::string(63, 'a')), 0, "image md length error, please check, 63 vs 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stale values prove that a refused record clears the name and digest and sets size 0,
        // rather than leaving the image untouched.
        ConfImage image{"stale", "stale", 7};
        // The log mark is taken before parsing, so each case reads only its own lines.
        size_t mark = TestLog::Get().Mark();
        from_json(nlohmann::json::parse(c.text), image);
        std::string log = TestLog::Get().Since(mark);
        EXPECT_EQ(image.size, c.size);
        if (c.logPart.empty()) {
            EXPECT_EQ(image.name, "c.so");
            EXPECT_EQ(image.md, kMd);
            // An accepted record must not log anything containing "error".
            EXPECT_EQ(log.find("error"), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(image.name, "");
        EXPECT_EQ(image.md, "");
        // The refusal is logged exactly once.
        EXPECT_EQ(TestLog::Count(log, c.logPart), 1u) << log;
    }
}

}  // namespace
}  // namespace Zok::Offload::Device
