// The runtime's dispatch of the five file operations: each thread's context,
// made on its first call and kept until the module's end; no context, no
// file touched; the table's entries and user word passed on unchanged; and
// the in-memory table the other tests build on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/io_fixture.h"
#include "support/memory_io.h"

namespace {

using namespace flttest::io;

class IoContextTest : public IoFixture {};

TEST_F(IoContextTest, FirstCallCreatesContextPerThreadThatOutlivesTheThread) {
    ASSERT_EQ(rt::LiveContextCount(), 0);
    ASSERT_EQ(rt::ContextSlot(), THREAD_SLOT_NONE);

    // A seek on handle -1 is the cheapest way to make a context: dispatch needs one before it can
    // reach any table entry, and the seek's own result is of no interest here.
    FltIoSeek(-1, 0, FLT_SEEK_BEGIN);
    ASSERT_EQ(rt::LiveContextCount(), 1);
    // Read straight from the slot, because FltCurrentContext() would itself create a missing
    // context and so hide that the seek had made none.
    void *mine = ThreadSlotGetValue(rt::ContextSlot());
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine, FltCurrentContext());
    EXPECT_EQ(FltCurrentContext()->io.open, FltDefaultOpen);
    EXPECT_EQ(FltCurrentContext()->io.userWord, 0u);

    void *theirs = nullptr;
    // The other thread stores its pointer through a captured reference. It is only compared
    // afterwards, never dereferenced.
    OnOtherThread([&] {
        FltIoSeek(-1, 0, FLT_SEEK_BEGIN);
        theirs = ThreadSlotGetValue(rt::ContextSlot());
    });
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(rt::LiveContextCount(), 2) << "a thread's end destroys nothing";
    EXPECT_EQ(FltCurrentContext(), mine);

    // Both contexts must go here, including the one whose thread has already ended.
    DetachModule();
    EXPECT_EQ(rt::LiveContextCount(), 0);
}

TEST_F(IoContextTest, WithoutMemoryForContextEveryOperationFailsAndTouchesNoFile) {
    const std::string p = MakeFile("untouched.sgi", 30);
    const int32_t h = FltIoOpen(p.c_str(), FLT_IO_RDWR, FLT_IO_PERM_READ | FLT_IO_PERM_WRITE);
    ASSERT_GE(h, 0);
    // Position 4 is the mark checked at the end. The handle is opened here because this thread has
    // a context, while the other thread starts without one.
    ASSERT_EQ(FltIoSeek(h, 4, FLT_SEEK_BEGIN), 4);
    const std::string created = Path("created.sgi");

    OnOtherThread([&] {
        uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // Each operation on h would leave a trace if it got through: the read would move the
        // position to 12, the eight bytes would overwrite from offset 4, the empty write would cut
        // the file to 4 bytes, the seek would land on 30, and a close would make the last close
        // below fail.
        const std::function<int32_t()> ops[] = {
            [&] { return FltIoOpen(created.c_str(), kSaverMode, kSaverShare); },
            [&] { return FltIoRead(h, buf, sizeof buf); },
            [&] { return FltIoWrite(h, buf, sizeof buf); },
            [&] { return FltIoWrite(h, buf, 0); },
            [&] { return FltIoSeek(h, 0, FLT_SEEK_END); },
            [&] { return FltIoClose(h); },
        };
        for (const auto &op : ops) {
            // Armed again for every operation: a failed creation stores nothing in the slot, so
            // each call allocates from the start and its first allocation is the one to refuse.
            plat::HeapFailNth(1);  // the context itself
            EXPECT_EQ(op(), -1);
        }
        plat::HeapFailNth(0);
        EXPECT_EQ(ThreadSlotGetValue(rt::ContextSlot()), nullptr);
    });
    EXPECT_EQ(rt::LiveContextCount(), 1);
    EXPECT_FALSE(fs::exists(created));
    EXPECT_EQ(fs::file_size(p), 30u);
    EXPECT_EQ(FltIoSeek(h, 0, FLT_SEEK_CURRENT), 4) << "position moved";
    // MakeFile gives byte i the value i, so offset 4 holds 4. Starting from 0xFF keeps a read that
    // stored nothing from passing.
    uint8_t first = 0xFF;
    EXPECT_EQ(FltIoRead(h, &first, 1), 1);
    EXPECT_EQ(first, 4) << "contents changed";
    EXPECT_EQ(FltIoClose(h), 0) << "the handle was closed";
}

TEST_F(IoContextTest, FailedFirstCreationLeavesNoSlotAndNoClass) {
    // 1: the slot, 2: the context, 3: the registry entry.
    for (const long n : {1L, 2L, 3L}) {
        // The numbering holds only if each failed round leaves no slot behind. Were the slot of
        // round 2 kept, the third allocation of round 3 would no longer be the registry entry.
        SCOPED_TRACE(n);
        plat::HeapFailNth(n);
        EXPECT_EQ(FltIoSeek(-1, 0, FLT_SEEK_BEGIN), -1);
        plat::HeapFailNth(0);
        EXPECT_EQ(rt::LiveContextCount(), 0);
        EXPECT_FALSE(ClassRegistered());
        if (n < 3) {
            EXPECT_EQ(rt::ContextSlot(), THREAD_SLOT_NONE);
        }
    }
    // This call creates the context itself, which is the one counted on the next line.
    EXPECT_NE(FltCurrentContext(), rt::FallbackContext()) << "the next call tries again";
    EXPECT_EQ(rt::LiveContextCount(), 1);
}

TEST_F(IoContextTest, LastDestructionEndsSlotAndClassAndNextCallStartsAgain) {
    const struct {
        const char *name;
        std::function<void()> destroyAll;
    } ends[] = {
        {"last detach", DetachModule},
        {"slot deleted", [] { ThreadSlotDelete(rt::ContextSlot()); }},
    };
    for (const auto &end : ends) {
        SCOPED_TRACE(end.name);
        ASSERT_FALSE(ClassRegistered());
        FltIoSeek(-1, 0, FLT_SEEK_BEGIN);
        OnOtherThread([] { FltIoSeek(-1, 0, FLT_SEEK_BEGIN); });
        EXPECT_EQ(rt::LiveContextCount(), 2);
        EXPECT_NE(rt::ContextSlot(), THREAD_SLOT_NONE);
        EXPECT_TRUE(ClassRegistered());

        // Runs on the main thread, yet must also destroy the context of the thread that has ended.
        end.destroyAll();
        EXPECT_EQ(rt::LiveContextCount(), 0);
        EXPECT_EQ(rt::ContextSlot(), THREAD_SLOT_NONE);
        EXPECT_FALSE(ClassRegistered());

        FltIoSeek(-1, 0, FLT_SEEK_BEGIN);
        EXPECT_NE(rt::ContextSlot(), THREAD_SLOT_NONE);
        EXPECT_TRUE(ClassRegistered());
        EXPECT_EQ(rt::LiveContextCount(), 1);
        // Clears this round's context, so that the next round again starts without a class and
        // counts exactly two contexts.
        DetachModule();
    }
}

TEST_F(IoContextTest, DispatchPassesArgumentsAndUserWordUnchanged) {
    // Static, because the table takes plain function pointers and a lambda with captures would not
    // convert to one. It therefore outlives a run of the test and is cleared first.
    static std::vector<std::string> calls;
    calls.clear();
    // Value-initialized, so read, write and close stay null; dispatch must answer -1 for them
    // rather than call them.
    FltIoTable table{};
    table.open = [](const char *name, int32_t mode, int32_t share, FltWord user) {
        calls.push_back(std::string(name) + " " + std::to_string(mode) + " " +
                        std::to_string(share) + " " + std::to_string(user));
        return 41;
    };
    table.seek = [](int32_t h, int32_t off, int32_t origin, FltWord user) {
        calls.push_back(std::to_string(h) + " " + std::to_string(off) + " " +
                        std::to_string(origin) + " " + std::to_string(user));
        return -7;
    };
    table.userWord = 0x5150;
    {
        const flttest::IoTableSwap swap(table);
        EXPECT_EQ(FltIoOpen("name", 0x8302, 0x80), 41);
        EXPECT_EQ(FltIoSeek(3, -2, 9), -7);
        EXPECT_EQ(FltIoRead(3, nullptr, 1), -1) << "an unset entry";
        EXPECT_EQ(FltIoClose(3), -1);
    }
    // The log is in decimal: 0x8302 is 33538, 0x80 is 128 and the user word 0x5150 is 20816. The
    // unset read and close add no entry.
    EXPECT_EQ(calls, (std::vector<std::string>{"name 33538 128 20816", "3 -2 9 20816"}));
}

// The in-memory table other tests build on.
TEST(MemoryIo, BehavesLikeTheDefaultOperationsAndRestoresThem) {
    {
        // The inner block ends the table's life before the check at the bottom that the default
        // open is back in place.
        flttest::MemoryIo io;
        io.SetFile("f", {1, 2, 3, 4, 5});
        EXPECT_EQ(FltIoOpen("none", kLoaderMode, kLoaderShare), -1);
        const int32_t h = FltIoOpen("f", kLoaderMode, kLoaderShare);
        ASSERT_GE(h, 0);
        uint8_t buf[8] = {};
        // Two before the end of five bytes is position 3, so the read of 8 gets only the bytes 4
        // and 5, and the next one gets 0.
        EXPECT_EQ(FltIoSeek(h, -2, FLT_SEEK_END), 3);
        EXPECT_EQ(FltIoRead(h, buf, 8), 2);
        EXPECT_EQ(buf[1], 5);
        EXPECT_EQ(FltIoRead(h, buf, 8), 0);
        EXPECT_EQ(io.OpenHandles(), 1);
        EXPECT_EQ(FltIoClose(h), 0);
        EXPECT_EQ(FltIoClose(h), -1);
        EXPECT_EQ(io.DoubleCloses(), 1);

        const int32_t w = FltIoOpen("g", kSaverMode, kSaverShare);
        EXPECT_EQ(FltIoWrite(w, buf, 4), 4);
        // Seeking to 6 passes the four bytes written; the empty write then ends the file there,
        // growing it to 6.
        EXPECT_EQ(FltIoSeek(w, 6, FLT_SEEK_BEGIN), 6);
        EXPECT_EQ(FltIoWrite(w, buf, 0), 0);
        EXPECT_EQ(io.File("g").size(), 6u);
        FltIoClose(w);
        // Failed calls are logged too: the open of "none" and the second close of handle 0. The
        // second file gets handle 1, although 0 is closed by then.
        EXPECT_EQ(io.Log(), (std::vector<std::string>{
                                "open none 32768 256", "open f 32768 256", "seek 0 -2 2",
                                "read 0 8", "read 0 8", "close 0", "close 0",
                                "open g 33538 128", "write 1 4", "seek 1 6 0", "write 1 0",
                                "close 1"}));
        EXPECT_EQ(io.Calls(flttest::IoOp::kRead), 2);
    }
    EXPECT_EQ(FltCurrentContext()->io.open, FltDefaultOpen);
}

TEST(MemoryIo, ArmedFaultHitsOnlyTheNthCallOfItsOperation) {
    flttest::MemoryIo io;
    io.SetFile("f", std::vector<uint8_t>(10, 7));
    const int32_t h = io.OpenForHost("f");
    uint8_t buf[10];
    const struct {
        // The fields are the operation, which of its calls to hit, and whether that call falls
        // short instead of failing: a short read of 4 gives 2. A seek fault leaves the read
        // results alone, and call number 0 hits nothing.
        flttest::IoFault fault;
        int32_t results[3];
    } cases[] = {
        {{flttest::IoOp::kRead, 2, false}, {4, -1, 4}},
        {{flttest::IoOp::kRead, 1, true}, {2, 4, 4}},
        {{flttest::IoOp::kSeek, 1, false}, {4, 4, 4}},
        {{flttest::IoOp::kRead, 0, false}, {4, 4, 4}},
    };
    for (const auto &c : cases) {
        // Arming starts the count afresh; otherwise the three reads of the first case would
        // already have passed the second case's call 1.
        io.Arm(c.fault);
        for (int i = 0; i < 3; ++i) {
            // Rewinding keeps four bytes ahead of every read. Without it, three reads of the ten
            // bytes would give 4, 4 and 2 even with no fault.
            FltIoSeek(h, 0, FLT_SEEK_BEGIN);
            EXPECT_EQ(FltIoRead(h, buf, 4), c.results[i]) << "call " << i + 1;
        }
    }
    io.Arm({flttest::IoOp::kSeek, 1, true});
    EXPECT_EQ(FltIoSeek(h, 3, FLT_SEEK_BEGIN), 4) << "a short seek lands one byte off";
    io.Disarm();
    EXPECT_EQ(FltIoSeek(h, 3, FLT_SEEK_BEGIN), 3);
    EXPECT_EQ(io.OpenHandles(), 0) << "the host's handle is not the codec's";
}

}  // namespace
