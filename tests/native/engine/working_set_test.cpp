// Pages of an image the process never wrote are still shared with the file's
// section: when asked to and where the system tells which, they are not read,
// and the scan finds what it finds when every page is read (as where the query
// fails, under Wine).
#include "core/options.h"
#include "native/engine/engine_fixture.h"

namespace corvalent {
namespace {

class WorkingSetScan : public testing::EngineTest, public ::testing::WithParamInterface<bool> {
protected:
    // The scan's findings, one line each, and how many bytes it read from the target.
    std::pair<std::string, std::uint64_t> ScanCountingReads(bool workingSetAnswers, bool skipUnwritten = true) {
        sim_->workingSetAnswers = workingSetAnswers;
        SkipUnwrittenPages = skipUnwritten;
        std::uint64_t read = 0;
        sim_->onRead = [&read](std::uint64_t, std::uint64_t size) { read += size; };
        std::string findings = Describe(Scan());
        for (const TCoverageGap& gap : process_.Coverage) findings += Format("gap %d\n", static_cast<int>(gap.Reason));
        sim_->onRead = nullptr;
        SkipUnwrittenPages = false;
        return {findings, read};
    }
};

TEST_P(WorkingSetScan, PagesSharedWithTheFileAreNotReadAndFindingsStayTheSame) {
    LoadProcess(GetParam(), {"kernel32.dll", "user32.dll", "advapi32.dll"});
    const auto clean = ScanCountingReads(true);
    EXPECT_EQ(clean.first, "");
    // A detour in kernel32's code: the page written becomes the process's own.
    Patch(Export("kernel32.dll", "GetTickCount"), {0xE9, 0x00, 0x00, 0x10, 0x00});
    // A guarded page of user32 is still shared, yet no read may touch it: it stays a gap.
    const std::uint64_t guarded = ModuleNamed("user32.dll").Base + 0x2000;
    sim_->SplitAt(guarded);
    sim_->SplitAt(guarded + 0x1000);
    sim_->RegionAt(guarded)->protect |= memory::kGuard;

    const auto everyPage = ScanCountingReads(false);
    const auto privatePages = ScanCountingReads(true);
    EXPECT_NE(everyPage.first.find("gap"), std::string::npos) << everyPage.first;  // the guarded page
    EXPECT_NE(everyPage.first, "") << "the detour is found";
    EXPECT_EQ(privatePages.first, everyPage.first);
    EXPECT_LT(privatePages.second * 4, everyPage.second) << "most pages were never written";
    EXPECT_EQ(ScanCountingReads(true, false).second, everyPage.second) << "unasked, every page is read";
}

INSTANTIATE_TEST_SUITE_P(BothBitnesses, WorkingSetScan, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "PE64" : "PE32"; });

}  // namespace
}  // namespace corvalent
