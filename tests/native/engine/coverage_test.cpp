// What a scan could not compare is part of its result, and the places a patch
// could hide in (an executable section without the code flag, a writable
// one, a page whose read fails) are compared.
#include <cstddef>
#include <cstring>
#include <functional>

#include "core/activity.h"
#include "engine/hardware_breakpoints.h"
#include "native/engine/engine_fixture.h"

namespace corvalent {
namespace {

class CoverageTest : public testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        LoadProcess(false, {"kernel32.dll", "version.dll"});
        kernel32_ = &ModuleNamed("kernel32.dll");
    }
    void TearDown() override {
        RequestStop(false);
        EngineTest::TearDown();
    }

    // The gaps of the last scan as "module reason" lines, for failure messages.
    std::string Gaps() const {
        std::string text;
        for (const TCoverageGap& gap : process_.Coverage)
            text += (gap.Module != nullptr ? gap.Module->Name : std::string("<process>")) + " " +
                    std::string(GapReasonId(gap.Reason)) + Format(" +0x%x [0x%x]\n", gap.Rva, gap.Size);
        return text;
    }

    TModule* kernel32_ = nullptr;
};

// A copy of a Wine DLL whose code section carries other flags.
std::vector<std::uint8_t> WithCodeSectionFlags(std::vector<std::uint8_t> file, std::uint32_t characteristics) {
    const auto headers = pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File);
    const std::uint64_t table = headers->NtHeadersOffset() + 4 + sizeof(pe::FileHeader) + headers->Header().SizeOfOptionalHeader;
    for (std::size_t i = 0; i < headers->Sections().size(); ++i) {
        if (pe::SectionName(headers->Sections()[i]) != ".text") continue;
        const std::size_t field = table + i * sizeof(pe::SectionHeader) + offsetof(pe::SectionHeader, Characteristics);
        std::memcpy(file.data() + field, &characteristics, sizeof characteristics);
    }
    return file;
}

TEST_F(CoverageTest, EveryExecutableSectionIsCompared) {
    constexpr std::uint32_t kRead = 0x40000000;
    const struct {
        std::string name;
        std::uint32_t characteristics;
    } cases[] = {
        {"executable without the code flag", pe::kSectionExecute | kRead},
        {"writable code", pe::kSectionCode | pe::kSectionExecute | kRead | pe::kSectionWrite},
    };
    const auto file = testing::ReadHostFile(testing::WinePeFile(false, "version.dll"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "C:\\apps\\" + std::to_string(c.characteristics) + "\\version.dll";
        const std::uint64_t base = loader_->LoadFile(path, WithCodeSectionFlags(file, c.characteristics));
        ASSERT_NE(base, 0u);
        loader_->BindAll();
        RefreshModules();
        const std::uint64_t function = base + (Export("version.dll", "GetFileVersionInfoSizeA") -
                                               loader_->BaseOf("version.dll"));
        Patch(function, {0xE9, 0x00, 0x00, 0x10, 0x00});
        const THookList& hooks = Scan();
        const THook* found = hooks.FindByAddress(function);
        ASSERT_NE(found, nullptr) << Describe(hooks);
        EXPECT_EQ(found->Kind, hkPatch);
        EXPECT_TRUE(OfKind(hooks, hkCodeProtection).empty()) << Describe(hooks);
        EXPECT_TRUE(process_.Coverage.Empty()) << Gaps();
    }
}

// A read of several regions that fails (a page changed after it was
// queried) is tried again piece by piece: the patch in the module's code is
// still found, and only the failing page is a gap.
TEST_F(CoverageTest, AFailedReadHidesOnlyThePageThatFails) {
    const std::uint64_t tick = Export("kernel32.dll", "GetTickCount");
    Patch(tick, {0xCC});
    const auto file = *system_.ReadWholeFile(kernel32_->Path);
    const auto headers = pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File);
    std::uint64_t lastDataPage = 0;
    for (const pe::SectionHeader& section : headers->Sections())
        if (pe::SectionName(section) == ".data")
            lastDataPage = kernel32_->Base + ((section.VirtualAddress + section.VirtualSize - 1) & ~0xFFFull);
    ASSERT_NE(lastDataPage, 0u);
    sim_->SplitAt(lastDataPage);
    sim_->SplitAt(lastDataPage + 0x1000);
    sim_->RegionAt(lastDataPage)->unreadable = true;

    const THookList& hooks = Scan();
    EXPECT_NE(hooks.FindByAddress(tick), nullptr) << Describe(hooks);
    ASSERT_EQ(process_.Coverage.Count(), 1u) << Gaps();
    const TCoverageGap& gap = process_.Coverage.Items(0);
    EXPECT_EQ(gap.Module, kernel32_);
    EXPECT_EQ(gap.Rva, lastDataPage - kernel32_->Base);
    EXPECT_EQ(gap.Size, 0x1000u);
    EXPECT_EQ(gap.Reason, grReadFailed);
}

// Whatever keeps a module or the process from being compared is a gap of
// the scan, never only a log line.
TEST_F(CoverageTest, WhatCouldNotBeComparedIsAGap) {
    TModule& version = ModuleNamed("version.dll");
    const std::string path = version.Path;
    const auto file = *system_.ReadWholeFile(path);
    const struct {
        std::string name;
        std::function<void()> arrange;
        std::function<void()> restore;
        TGapReason reason;
        bool wholeProcess;
    } cases[] = {
        {"file gone", [&] { version.Path = "C:\\gone\\version.dll"; }, [&] { version.Path = path; }, grFileMissing,
         false},
        {"file cannot be opened", [&] { system_.AddUnreadableFile(path); }, [&] { system_.AddFile(path, file); },
         grFileMissing, false},
        {"not an image", [&] { system_.AddFile(path, {'n', 'o', 't', ' ', 'P', 'E'}); },
         [&] { system_.AddFile(path, file); }, grCleanImageUnmapped, false},
        {"clean image read-only", [&] { system_.readOnlyCleanImages.insert(UpperAscii(path)); },
         [&] { system_.readOnlyCleanImages.clear(); }, grCleanImageReadOnly, false},
        {"process cannot be read", [&] { sim_->readDenied = true; }, [&] { sim_->readDenied = false; },
         grProcessNotOpened, true},
        {"stopped", [] { RequestStop(true); }, [] { RequestStop(false); }, grStopped, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        Scan();
        c.restore();
        ASSERT_EQ(process_.Coverage.Count(), 1u) << Gaps();
        const TCoverageGap& gap = process_.Coverage.Items(0);
        EXPECT_EQ(gap.Reason, c.reason);
        EXPECT_EQ(gap.Module == nullptr, c.wholeProcess);
        if (!c.wholeProcess) {
            EXPECT_EQ(gap.Module, &version);
        }
    }
    Scan();
    EXPECT_TRUE(process_.Coverage.Empty()) << Gaps();
}

// Registers that cannot be read, of a thread that is still there, are a gap.
TEST_F(CoverageTest, ThreadsWhoseRegistersCannotBeReadAreAGap) {
    for (const bool openFails : {false, true}) {
        SCOPED_TRACE(openFails ? "the thread cannot be opened" : "its context cannot be read");
        StartScan(process_);
        sim_->threads[1].openFails = openFails;
        sim_->threads[1].contextFails = !openFails;
        ScanHardwareBreakpoints(process_, environment_);
        ASSERT_EQ(process_.Coverage.Count(), 1u) << Gaps();
        EXPECT_EQ(process_.Coverage.Items(0).Reason, grThreadsNotExamined);
        EXPECT_EQ(process_.Coverage.Items(0).Count, 1u);
        EXPECT_EQ(sim_->threads[1].suspendCount, 0u);
    }
}

}  // namespace
}  // namespace corvalent
