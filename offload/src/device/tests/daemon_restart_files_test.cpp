// What the daemon's files look like to the next start: the fresh-tag record
// is written only once it would survive a power loss.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon_test_layout.h"
#include "fresh_tag_record.h"
#include "temp_dir.h"
#include "without_root.h"

namespace {

using namespace Zok::Offload::Device::Api::V1;
using DaemonTest::Exists;

// The record of a fresh tag is written only when it would survive a power
// loss: every folder on its way is flushed into its parent, and one that
// cannot be (a folder its owner may write and search but not read) fails the
// record, which the create then refuses.
TEST(FreshTagRecord, IsWrittenOnlyWhenEveryFolderOnItsWayIsFlushed)
{
    constexpr int32_t kFresh = 2147483645;
    const std::string user = "someone";
    const std::string record = "zok_fresh_tags/" + user + "/" + std::to_string(kFresh);
    struct Case {
        const char* name;
        // The folder, below the working folder, that cannot be flushed; the
        // folders up to it exist before the write.
        std::string unflushable;
    };
    const Case cases[] = {
        {"every folder can be flushed", ""},
        {"the working folder", "."},
        {"the folder of all records", "zok_fresh_tags"},
        {"the user's folder", "zok_fresh_tags/" + user},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZokTest::TempDir dir;
        ASSERT_EQ(chmod(dir.Path().c_str(), 0711), 0);
        std::string work = dir.MakeDir("daemon");
        std::string made = work;
        for (const std::string& sub : {std::string("zok_fresh_tags"), "zok_fresh_tags/" + user}) {
            if (c.unflushable.empty() || c.unflushable == "." || c.unflushable.size() < sub.size()) {
                break;
            }
            made = dir.MakeDir("daemon/" + sub);
            ASSERT_TRUE(ZokTest::GiveToChildUser(made));
        }
        ASSERT_TRUE(ZokTest::GiveToChildUser(work));
        bool flushable = c.unflushable.empty();
        ASSERT_EQ(chmod(made.c_str(), flushable ? 0700 : 0300), 0);
        int recorded = ZokTest::RunWithoutRoot(
            [&] { return chdir(work.c_str()) == 0 && RecordFreshTag(user, kFresh, "app") ? 1 : 0; });
        ASSERT_EQ(chmod(made.c_str(), 0700), 0);
        EXPECT_EQ(recorded, flushable ? 1 : 0);
        EXPECT_EQ(Exists(work + "/" + record), flushable);
        EXPECT_EQ(ZokTest::ReadFile(work + "/" + record), flushable ? "app" : "");
    }
}

}  // namespace
