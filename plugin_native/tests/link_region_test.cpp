// Results handed to the host are registered with the device link of the
// process; here the real link library, started in the daemon role as the
// in-process service starts it.
#include "link_region.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "clean_memory_manager.h"
#include "temp_dir.h"
#include "zok_common_config.h"
#include "zok_link_target_if.h"

namespace {

TEST(LinkRegionTest, ResultsAreRegisteredWithTheProcesssDeviceLink)
{
    char block[64] = {};
    // The link is loaded but serves no role yet: it refuses, and so does the
    // registry, which then keeps nothing.
    EXPECT_FALSE(jni::AddReadableRegion(block, sizeof(block)));
    {
        jni::CleanMemoryManager registry(jni::CleanMemoryManager::Mode::Manual);
        EXPECT_EQ(registry.Add(std::malloc(8), 8), nullptr);
        EXPECT_EQ(registry.HeldCount(), 0u);
    }

    ZokTest::TempDir dir;
    dir.Write("zok_offload.conf", "{\"listen_ip\": \"127.0.0.1\", \"communication_port\": " +
                                      std::to_string(ZokTest::FreePort()) +
                                      ", \"target_tls_switch\": 0, \"ip_white_list_switch\": 0}");
    ZokTest::ScopedEnv config("ZOK_CONFIG_PATH", dir.Path().c_str());
    ZokTest::ScopedChdir inDir(dir.Path());
    ASSERT_TRUE(Zok::ZokCommonConfigInit(Zok::CONFIG_READ_DAEMON));
    ASSERT_EQ(ZokLinkInit(), 0);
    ASSERT_EQ(ZokLinkTargetInit(ZOK_LINK_ROLE_DAEMON), 0);

    EXPECT_TRUE(jni::AddReadableRegion(block, sizeof(block)));
    jni::RemoveReadableRegion(block);
    // The link's own checks still apply.
    EXPECT_FALSE(jni::AddReadableRegion(block, 0));
    {
        jni::CleanMemoryManager registry(jni::CleanMemoryManager::Mode::Manual);
        OffloadCleanInTy* record = registry.Add(std::malloc(8), 8);
        ASSERT_NE(record, nullptr);
        registry.Del(record);
        registry.RunPass();
        EXPECT_EQ(registry.HeldCount(), 0u);
    }
    ZokLinkDel();
}

}  // namespace
