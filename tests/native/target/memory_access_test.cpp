#include "target/memory_access.h"

#include <gtest/gtest.h>

#include "support/recording_log_sink.h"
#include "support/simulated_system.h"

namespace corvalent {
namespace {

using testing::SimRegion;

class MemoryAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogClock([] { return LocalTime{1, 2, 3}; });
        AttachLogSink(&log_);
        process_ = &system_.AddProcess(1234, "demo.exe");
        process_->threads = {{.id = 11}, {.id = 12}, {.id = 13}};
        other_ = &system_.AddProcess(77, "other.exe");
        other_->threads = {{.id = 71}};
    }
    void TearDown() override {
        AttachLogSink(nullptr);
        SetLogClock({});
    }

    SimRegion& Region(std::uint64_t base, std::uint64_t size, std::uint32_t protect,
                      std::uint32_t type = memory::kPrivate) {
        return process_->AddRegion({.base = base, .size = size, .protect = protect, .type = type});
    }
    ProcessRef Ref() const { return {1234, "demo.exe"}; }

    testing::RecordingLogSink log_;
    testing::SimulatedSystem system_;
    testing::SimProcess* process_ = nullptr;
    testing::SimProcess* other_ = nullptr;
};

TEST_F(MemoryAccessTest, PartialSuspensionResumesExactlyTheThreadsItSuspended) {
    process_->threads[1].suspendFails = true;
    {
        SuspendedThreads suspended = SuspendProcessThreads(system_, 1234);
        EXPECT_FALSE(suspended.Complete());
        EXPECT_EQ(suspended.Count(), 2u);
        EXPECT_EQ(process_->threads[0].suspendCount, 1u);
        EXPECT_EQ(process_->threads[2].suspendCount, 1u);
    }  // resumed here
    for (const auto& thread : process_->threads) {
        EXPECT_EQ(thread.suspendCount, 0u) << thread.id;
        EXPECT_EQ(thread.resumeCalls, thread.id == 12 ? 0 : 1) << thread.id;
    }
    EXPECT_EQ(other_->threads[0].suspendCalls + other_->threads[0].resumeCalls, 0);

    // A thread that cannot be opened counts as a failure; a process without threads succeeds.
    process_->threads[1].suspendFails = false;
    process_->threads[1].openFails = true;
    EXPECT_FALSE(SetProcessThreadsSuspended(system_, 1234, true));
    EXPECT_TRUE(ResumeProcessThreads(system_, 999));
    EXPECT_TRUE(SuspendProcessThreads(system_, 999).Complete());
}

TEST_F(MemoryAccessTest, ReadsFailAsAWholeWithTheirLogLine) {
    Region(0x10000, 0x1000, memory::kReadWrite);
    Region(0x11000, 0x1000, memory::kReadWrite).unreadable = true;
    Region(0x12000, 0x1000, memory::kReadWrite);
    process_->Write<std::uint32_t>(0x10010, 0xDEADBEEF);

    EXPECT_EQ(ReadTargetRegion(system_, Ref(), 0x10000, 0x3000), nullptr);
    ASSERT_EQ(log_.Texts().size(), 1u);
    EXPECT_EQ(log_.Texts()[0], "[01:02:03] [1234] demo.exe :: Error reading 0x00010000 [12288]...");

    const auto copy = ReadTargetRegion(system_, Ref(), 0x10000, 0x1000);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->Size(), 0x1000u);
    EXPECT_EQ(ReadTargetDword(system_, Ref(), 0x10010), 0xDEADBEEFu);
    EXPECT_EQ(ReadTargetDword(system_, Ref(), 0x11000), 0u);
    EXPECT_EQ(ReadTargetDword(system_, Ref(), 0x12FFE), 0u);  // runs past the last region

    process_->readDenied = true;
    EXPECT_EQ(ReadTargetRegion(system_, Ref(), 0x10000, 0x1000), nullptr);
    EXPECT_EQ(ReadTargetDword(system_, Ref(), 0x10010), 0u);
    EXPECT_EQ(log_.Texts().back(), "[01:02:03] Error opening [1234] demo.exe for reading...");
}

TEST_F(MemoryAccessTest, WritesCrossATemporaryProtectionChange) {
    Region(0x401000, 0x1000, memory::kExecuteRead, memory::kImage);
    const std::uint8_t jump[5] = {0xE9, 0x10, 0x20, 0x30, 0x40};
    EXPECT_TRUE(WriteTargetMemory(system_, Ref(), 0x401010, jump));
    EXPECT_EQ(process_->Read<std::uint8_t>(0x401010), 0xE9);
    EXPECT_EQ(process_->Read<std::uint32_t>(0x401011), 0x40302010u);
    // The page keeps its protection (split around the written page and put back).
    EXPECT_EQ(process_->RegionAt(0x401010)->protect, memory::kExecuteRead);
    EXPECT_TRUE(log_.Lines().empty());

    process_->RegionAt(0x401010)->writeRefused = true;
    EXPECT_FALSE(WriteTargetMemory(system_, Ref(), 0x401010, jump));
    EXPECT_EQ(log_.Texts().back(), "[01:02:03] Error writing memory to 0x00401010 ([1234] demo.exe)");
    EXPECT_EQ(process_->RegionAt(0x401010)->protect, memory::kExecuteRead);

    EXPECT_FALSE(WriteTargetMemory(system_, Ref(), 0x900000, jump));  // nothing mapped there

    process_->openDenied = true;
    EXPECT_FALSE(WriteTargetMemory(system_, Ref(), 0x401010, jump));
    EXPECT_EQ(log_.Texts().back(), "[01:02:03] Error opening [1234] demo.exe for writing...");
}

TEST_F(MemoryAccessTest, ReadScopeSuspendsAndResumesAroundTheReads) {
    TargetReadScope scope(system_, Ref(), true);
    EXPECT_EQ(process_->threads[0].suspendCount, 1u);
    EXPECT_TRUE(scope.Finish());
    EXPECT_EQ(process_->threads[0].suspendCount, 0u);
    EXPECT_TRUE(scope.Finish());  // a second Finish changes nothing
    EXPECT_EQ(process_->threads[0].resumeCalls, 1);
}

}  // namespace
}  // namespace corvalent
