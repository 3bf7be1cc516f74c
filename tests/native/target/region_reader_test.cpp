#include "target/region_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/recording_log_sink.h"
#include "support/simulated_system.h"

namespace corvalent {
namespace {

using testing::SimRegion;

class RegionReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogClock([] { return LocalTime{1, 2, 3}; });
        AttachLogSink(&log_);
        process_ = &system_.AddProcess(1234, "demo.exe");
    }
    void TearDown() override {
        AttachLogSink(nullptr);
        SetLogClock({});
    }

    // A page of `type` filled with `fill`, part of the allocation at `allocation`.
    SimRegion& Page(std::uint64_t base, std::uint32_t protect, std::uint8_t fill, std::uint32_t type = memory::kImage,
                    std::uint64_t allocation = 0x400000) {
        SimRegion& region = process_->AddRegion(
            {.base = base, .size = 0x1000, .allocationBase = allocation, .protect = protect, .type = type});
        std::fill(region.bytes.begin(), region.bytes.end(), fill);
        return region;
    }
    ProcessRef Ref() const { return {1234, "demo.exe"}; }

    testing::RecordingLogSink log_;
    testing::SimulatedSystem system_;
    testing::SimProcess* process_ = nullptr;
};

// Guarded and no-access pages of an image are read around, never touched; the
// rest is read in as few calls as the protections allow.
TEST_F(RegionReaderTest, ImagePagesThatCannotBeReadAreLeftOutUntouched) {
    Page(0x400000, memory::kReadOnly, 0x11);
    Page(0x401000, memory::kExecuteRead, 0x22);
    Page(0x402000, memory::kExecuteRead | memory::kGuard, 0x33);  // an exception handler's trap on code
    Page(0x403000, memory::kExecuteRead, 0x44);
    Page(0x404000, memory::kNoAccess, 0x55);
    SimRegion& reserved = Page(0x405000, memory::kReadWrite, 0x66);
    reserved.state = memory::kReserve;

    const RegionCopy copy = ReadTargetRegionAround(system_, Ref(), 0x400000, 0x7000, false);
    ASSERT_NE(copy.bytes, nullptr);
    const auto bytes = copy.bytes->Bytes();
    const std::uint8_t expected[] = {0x11, 0x22, 0, 0x44, 0, 0, 0};
    for (std::size_t page = 0; page < 7; ++page) EXPECT_EQ(bytes[page * 0x1000 + 7], expected[page]) << page;
    ASSERT_EQ(copy.unread.size(), 3u);
    EXPECT_EQ(copy.unread[0].offset, 0x2000u);
    EXPECT_EQ(copy.unread[0].protect, memory::kExecuteRead | memory::kGuard);
    EXPECT_EQ(copy.unread[1].offset, 0x4000u);
    EXPECT_EQ(copy.unread[2].offset, 0x5000u);  // reserved, then nothing there at all
    EXPECT_EQ(copy.unread[2].size, 0x2000u);
    EXPECT_EQ(process_->guardsConsumed, 0);
    EXPECT_EQ(process_->RegionAt(0x402000)->protect, memory::kExecuteRead | memory::kGuard);
    EXPECT_EQ(system_.processReads, 2);  // [0x400000, 0x402000) and [0x403000, 0x404000)

    // Guards of an image stay on even when lifting is asked for.
    EXPECT_NE(ReadTargetRegionAround(system_, Ref(), 0x400000, 0x4000, true).bytes, nullptr);
    EXPECT_EQ(process_->RegionAt(0x402000)->protect, memory::kExecuteRead | memory::kGuard);
    EXPECT_TRUE(log_.Lines().empty());
}

// Readable regions are read with one call; when that call fails because a
// page changed after it was queried, the regions are asked for again and read
// one by one, then page by page: only the pages that fail on their own stay
// unread, each with its reason, and a page that became guarded is not touched.
TEST_F(RegionReaderTest, AFailedReadLosesOnlyThePagesThatFail) {
    const struct {
        std::string name;
        std::function<void(SimRegion&)> change;  // what happens to the middle pages after the query
        UnreadCause cause;
        std::uint32_t protect;
    } cases[] = {
        {"made no-access", [](SimRegion& r) { r.protect = memory::kNoAccess; }, UnreadCause::NoAccess, memory::kNoAccess},
        {"read fails", [](SimRegion& r) { r.unreadable = true; }, UnreadCause::ReadFailed, memory::kReadOnly},
        {"freed", [](SimRegion& r) { r.state = memory::kReserve; }, UnreadCause::NotCommitted, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        process_->regions.clear();
        Page(0x400000, memory::kExecuteRead, 0x11);
        SimRegion& middle = process_->AddRegion(
            {.base = 0x401000, .size = 0x2000, .allocationBase = 0x400000, .protect = memory::kReadOnly, .type = memory::kImage});
        Page(0x403000, memory::kReadWrite, 0x44);
        const std::vector<MemoryRegion> known = ImageRegions(system_, Ref(), 0x400000);
        c.change(middle);

        const RegionCopy copy = ReadTargetRegionAround(system_, Ref(), 0x400000, 0x4000, false, {}, known);
        ASSERT_NE(copy.bytes, nullptr);
        EXPECT_EQ(copy.bytes->Bytes()[0x0007], 0x11);
        EXPECT_EQ(copy.bytes->Bytes()[0x3007], 0x44);
        ASSERT_EQ(copy.unread.size(), 1u);
        EXPECT_EQ(copy.unread[0].offset, 0x1000u);
        EXPECT_EQ(copy.unread[0].size, 0x2000u);
        EXPECT_EQ(copy.unread[0].cause, c.cause);
        EXPECT_EQ(copy.unread[0].protect, c.protect);
    }
}

// A private guard inside the range is lifted for its read alone and put back;
// a guard outside the range is never touched; a protection the target
// changed meanwhile is left as the target set it.
TEST_F(RegionReaderTest, PrivateGuardsAreLiftedOnlyInsideTheRangeRead) {
    Page(0x100000, memory::kReadWrite, 0x01, memory::kPrivate, 0x100000);
    Page(0x101000, memory::kReadWrite | memory::kGuard, 0x02, memory::kPrivate, 0x100000);
    Page(0x102000, memory::kReadWrite | memory::kGuard, 0x03, memory::kPrivate, 0x100000);  // a stack's guard, outside

    const RegionCopy copy = ReadTargetRegionAround(system_, Ref(), 0x100000, 0x2000, true);
    ASSERT_NE(copy.bytes, nullptr);
    EXPECT_TRUE(copy.unread.empty());
    EXPECT_EQ(copy.bytes->Bytes()[0x1000], 0x02);
    EXPECT_EQ(process_->RegionAt(0x101000)->protect, memory::kReadWrite | memory::kGuard);
    EXPECT_EQ(process_->RegionAt(0x102000)->protect, memory::kReadWrite | memory::kGuard);
    EXPECT_EQ(process_->guardsConsumed, 0);
    EXPECT_EQ(log_.Texts(),
              (std::vector<std::string>{
                  "[01:02:03] [1234] demo.exe :: Found PAGE_GUARD on (0x00101000)[1000]. Unprotecting temporally...",
                  "[01:02:03] [1234] demo.exe :: Reprotecting (0x00101000)[1000]"}));

    // The target turns the page read-only while it is being read.
    process_->onRead = [&](std::uint64_t address, std::uint64_t) {
        if (address == 0x101000) process_->RegionAt(0x101000)->protect = memory::kReadOnly;
    };
    EXPECT_NE(ReadTargetRegionAround(system_, Ref(), 0x101000, 0x1000, true).bytes, nullptr);
    EXPECT_EQ(process_->RegionAt(0x101000)->protect, memory::kReadOnly);

    // Without lifting, the guarded page is left out and keeps its guard.
    process_->onRead = nullptr;
    process_->RegionAt(0x101000)->protect = memory::kReadWrite | memory::kGuard;
    const RegionCopy around = ReadTargetRegionAround(system_, Ref(), 0x100000, 0x2000, false);
    ASSERT_EQ(around.unread.size(), 1u);
    EXPECT_EQ(process_->RegionAt(0x101000)->protect, memory::kReadWrite | memory::kGuard);
}

TEST_F(RegionReaderTest, NothingReadableGivesNoCopyAndALogLine) {
    Page(0x400000, memory::kNoAccess, 0);
    EXPECT_EQ(ReadTargetRegionAround(system_, Ref(), 0x400000, 0x1000, false).bytes, nullptr);
    EXPECT_EQ(log_.Texts().back(), "[01:02:03] [1234] demo.exe :: Error reading 0x00400000 [4096]...");
    process_->readDenied = true;
    EXPECT_EQ(ReadTargetRegionAround(system_, Ref(), 0x400000, 0x1000, false).bytes, nullptr);
    EXPECT_EQ(log_.Texts().back(), "[01:02:03] Error opening [1234] demo.exe for reading...");

    // A size no copy can be made for (a hostile loader entry) fails the same way.
    process_->readDenied = false;
    constexpr std::uint64_t kHuge = 1ull << 60;
    EXPECT_EQ(ReadTargetRegionAround(system_, Ref(), 0x400000, kHuge, false).bytes, nullptr);
    EXPECT_EQ(ReadTargetRegion(system_, Ref(), 0x400000, kHuge), nullptr);
    EXPECT_EQ(log_.Texts().back(), "[01:02:03] [1234] demo.exe :: Error reading 0x00400000 [1152921504606846976]...");
}

// The image's size is its allocation's, whatever the loader's entry says.
TEST_F(RegionReaderTest, ImageRegionsAreTheRegionsOfOneAllocation) {
    Page(0x400000, memory::kReadOnly, 0);
    Page(0x401000, memory::kExecuteRead, 0);
    Page(0x402000, memory::kReadOnly, 0);
    Page(0x403000, memory::kReadOnly, 0, memory::kImage, 0x403000);  // the next image
    std::vector<std::uint64_t> bases;
    for (const MemoryRegion& region : ImageRegions(system_, Ref(), 0x400000)) bases.push_back(region.base);
    EXPECT_EQ(bases, (std::vector<std::uint64_t>{0x400000, 0x401000, 0x402000}));
    EXPECT_TRUE(ImageRegions(system_, Ref(), 0x401000).empty());  // not an allocation's start
    EXPECT_TRUE(ImageRegions(system_, Ref(), 0x900000).empty());  // free
}

}  // namespace
}  // namespace corvalent
