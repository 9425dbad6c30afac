/*
 * Tests the fixed-size IPC message classes as raw bytes. For each class it checks the header type
 * at offset 8, the length at offset 12 and the 32-bit fields from offset 16 on, all within one
 * IPC_FRAME_SIZE frame, so any change to member order or size shows up here. It also checks that
 * CopyData and Compare accept another object only when its header type and length match their own
 * class. A failed CopyData leaves the target unchanged, with one FdShareMsg case that still takes
 * the fd.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "zok_common_ipc.h"

using namespace Zok;

namespace {

// memcpy reads the four bytes at offset without an unaligned or type-punned load.
int32_t IntAt(const ZokIPCDataBase& msg, size_t offset)
{
    int32_t value = 0;
    std::memcpy(&value, reinterpret_cast<const char*>(&msg) + offset, sizeof(value));
    return value;
}

// Bytes of msg from offset to the end of the frame are all zero.
bool ZeroFrom(const ZokIPCDataBase& msg, size_t offset)
{
    // Reads every byte up to IPC_FRAME_SIZE, so msg must be a full-frame class; the tests never
    // pass a bare base object here.
    const char* bytes = reinterpret_cast<const char*>(&msg);
    for (size_t i = offset; i < IPC_FRAME_SIZE; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// One row per message class: a factory for a default object, its expected type code, the expected
// field values, and the offset where the zero bytes begin.
struct DefaultCase {
    const char* name;
    std::function<std::unique_ptr<ZokIPCDataBase>()> make;
    IPCMsgType type;
    std::vector<int32_t> fields;  // i32 values from offset 16 on
    // The first byte after the fields, for example 16 + 3 × 4 = 28 for DaemonOffloadMsg. For
    // FdShareMsg it is 20, so its 16-byte hostIp must also start empty.
    size_t reservedFrom;
};

TEST(IpcMessage, DefaultsAndFrameLayout)
{
    const std::vector<DefaultCase> cases = {
        {"DaemonOffloadMsg", [] { return std::make_unique<DaemonOffloadMsg>(); }, DAEMON_OFFLOAD_MSG, {0, -1, -1}, 28},
        {"ExecutorOffloadMsg", [] { return std::make_unique<ExecutorOffloadMsg>(); }, EXECUTOR_OFFLOAD_MSG, {0}, 20},
        {"DaemonLinkMsg", [] { return std::make_unique<DaemonLinkMsg>(); }, DAEMON_LINK_MSG, {0}, 20},
        {"ExecutorLinkMsg", [] { return std::make_unique<ExecutorLinkMsg>(); }, EXECUTOR_LINK_MSG, {0}, 20},
        {"ExecutorPidMsg", [] { return std::make_unique<ExecutorPidMsg>(); }, EXECUTOR_PID_MSG, {0}, 20},
        {"FdShareMsg", [] { return std::make_unique<FdShareMsg>(); }, FD_SHARE_MSG, {-1}, 20},
        {"ExecutorChannelMsg", [] { return std::make_unique<ExecutorChannelMsg>(); }, EXECUTOR_CHANNEL_MSG, {0}, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The object is the derived class behind a base pointer, so reading a whole frame through
        // it stays inside the object.
        auto msg = c.make();
        EXPECT_EQ(IntAt(*msg, 8), c.type);
        // Every derived class declares the full frame length.
        EXPECT_EQ(IntAt(*msg, 12), IPC_FRAME_SIZE);
        for (size_t i = 0; i < c.fields.size(); ++i) {
            EXPECT_EQ(IntAt(*msg, 16 + 4 * i), c.fields[i]);
        }
        EXPECT_TRUE(ZeroFrom(*msg, c.reservedFrom));
    }
    ZokIPCDataBase base;
    EXPECT_EQ(base.msgType, 0);
    // A bare base object has type 0 and covers only IPC_BASE_SIZE bytes.
    EXPECT_EQ(base.dataLen, IPC_BASE_SIZE);
}

TEST(IpcMessage, FieldsSitAtTheirFrameOffsets)
{
    DaemonOffloadMsg daemon;
    daemon.cmd = ADD_EXECUTOR;
    daemon.type = 7;
    daemon.queue = 399;
    // ADD_EXECUTOR is stored as 1 at the first field.
    EXPECT_EQ(IntAt(daemon, 16), 1);
    EXPECT_EQ(IntAt(daemon, 20), 7);
    EXPECT_EQ(IntAt(daemon, 24), 399);

    FdShareMsg share;
    share.fd = 12;
    std::strcpy(share.hostIp, "192.168.100.200");
    EXPECT_EQ(IntAt(share, 16), 12);
    // hostIp starts at 20; 15 characters plus the terminator fill bytes 20 to 35, so 36 onward
    // must stay zero.
    EXPECT_STREQ(reinterpret_cast<const char*>(&share) + 20, "192.168.100.200");
    EXPECT_TRUE(ZeroFrom(share, 36));
}

TEST(IpcMessage, CopyDataCopiesFieldsOnlyBetweenEqualHeaders)
{
    DaemonOffloadMsg from;
    from.cmd = KILL_EXECUTOR;
    from.type = 2;
    from.queue = 5;
    DaemonOffloadMsg to;
    ASSERT_TRUE(to.CopyData(from));
    EXPECT_TRUE(to.Compare(from));
    EXPECT_EQ(to.queue, 5);

    // Same layout, other class: the header keeps them apart.
    ExecutorPidMsg pid;
    pid.pid = 4242;
    ExecutorLinkMsg link;
    link.channelId = 9;
    // A refused copy leaves the target's field as it was.
    EXPECT_FALSE(link.CopyData(pid));
    EXPECT_EQ(link.channelId, 9);
    EXPECT_FALSE(link.Compare(pid));
    // A channel still served is no channel closed, though both carry an id.
    ExecutorChannelMsg served;
    served.channelId = 9;
    EXPECT_FALSE(link.Compare(served));
    ExecutorChannelMsg listed;
    EXPECT_FALSE(listed.CopyData(link));
    EXPECT_EQ(listed.channelId, 0);

    ExecutorPidMsg shortOne;
    shortOne.pid = 1;
    // 63 is one byte short of the 64-byte frame, and that alone is enough to refuse the copy.
    shortOne.dataLen = 63;
    ExecutorPidMsg target;
    EXPECT_FALSE(target.CopyData(shortOne));
    EXPECT_EQ(target.pid, 0);

    ZokIPCDataBase base;
    // Refused in both directions, because the base object's header carries type 0 and the base
    // length.
    EXPECT_FALSE(target.CopyData(base));
    EXPECT_FALSE(base.CopyData(target));
    // A base object whose header names a pid message is still no pid message:
    // reading its pid would read past it.
    base.msgType = EXECUTOR_PID_MSG;
    base.dataLen = IPC_FRAME_SIZE;
    EXPECT_FALSE(target.CopyData(base));
    EXPECT_FALSE(target.Compare(base));
    EXPECT_EQ(target.pid, 0);
}

TEST(IpcMessage, ComparesEachClassByItsField)
{
    ExecutorOffloadMsg a;
    ExecutorOffloadMsg b;
    a.status = ALIVE;
    b.status = END;
    EXPECT_FALSE(a.Compare(b));
    b.status = ALIVE;
    EXPECT_TRUE(a.Compare(b));
    // Reserved bytes are neither compared nor copied.
    b.reserved[3] = 1;
    EXPECT_TRUE(a.Compare(b));
    ASSERT_TRUE(a.CopyData(b));
    // CopyData leaves the target's reserved[3] at 0.
    EXPECT_EQ(a.reserved[3], 0);

    DaemonLinkMsg c;
    DaemonLinkMsg d;
    d.value = 3;
    // DaemonLinkMsg compares by its value field.
    EXPECT_FALSE(c.Compare(d));
    ASSERT_TRUE(c.CopyData(d));
    EXPECT_EQ(c.value, 3);
}

TEST(IpcMessage, FdShareCopyRefusesHostTextWithoutTerminator)
{
    FdShareMsg from;
    from.fd = 33;
    std::memset(from.hostIp, '1', sizeof(from.hostIp));
    FdShareMsg to;
    std::strcpy(to.hostIp, "10.0.0.1");
    // The copy fails, yet fd is already taken and the target's hostIp is left empty, not kept at
    // its old text.
    EXPECT_FALSE(to.CopyData(from));
    EXPECT_EQ(to.fd, 33);
    EXPECT_EQ(to.hostIp[0], '\0');

    std::strcpy(from.hostIp, "127.0.0.1");
    EXPECT_TRUE(to.CopyData(from));
    EXPECT_STREQ(to.hostIp, "127.0.0.1");
}

TEST(IpcMessage, FdShareCompareLooksAtFifteenCharacters)
{
    FdShareMsg a;
    FdShareMsg b;
    std::memset(a.hostIp, '7', sizeof(a.hostIp));
    std::memset(b.hostIp, '7', sizeof(b.hostIp));
    b.hostIp[15] = '8';
    // Compare looks at the first 15 characters of hostIp only: a difference at index 15 is
    // ignored, one at index 14 counts.
    EXPECT_TRUE(a.Compare(b));
    b.hostIp[14] = '8';
    EXPECT_FALSE(a.Compare(b));
    // The assignment copies everything, so only the changed fd can make the compare fail.
    b = a;
    b.fd = 4;
    EXPECT_FALSE(a.Compare(b));
}

}  // namespace
