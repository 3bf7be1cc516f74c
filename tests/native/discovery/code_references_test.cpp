/*
 * Checks the walk that finds indirect calls and jumps in a region's code, reads the pointer cells
 * they use, and records a reference when the pointer leads into a known module or region. The
 * fixtures pair simulated memory, which supplies the bytes, with entries in the process's module
 * list, which decide what is walked and what a pointer resolves to; a test usually needs both.
 * Machine code is assembled from small byte helpers, so expected offsets follow from instruction
 * lengths. The later tests run the injection search, which walks the executable regions and
 * reclassifies them by the references found.
 */
#include "discovery/code_references.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include "discovery/code_injections.h"
#include "discovery/mappings.h"
#include "discovery/module_list.h"
#include "discovery/references.h"
#include "support/log_fixture.h"
#include "support/simulated_system.h"
#include "support/wine_pe_files.h"

namespace corvalent {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The PE32 file is served under this path and its image is mapped under the same one, so the
// mapped module and the file on disk belong together.
constexpr char kKernel32[] = "C:\\WINDOWS\\system32\\kernel32.dll";

// Parts are laid end to end, so an instruction's offset is the summed length of the parts before
// it: in Join({Jmp(a), Call(b)}) the call starts at 6.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// The parentheses matter: they select the count-and-value constructor, where braces would ask for
// a two-element list.
Bytes Nops(std::size_t count) { return Bytes(count, 0x90); }

// Lowest byte first, as x86 stores addresses and displacements: 0x600004 becomes 04 00 60 00.
Bytes Le32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24)};
}

// CALL/JMP DWORD PTR [cell] of 32-bit code.
Bytes Call(std::uint32_t cell) { return Join({{0xFF, 0x15}, Le32(cell)}); }
// Two opcode bytes and a four-byte address make six bytes, for the call as well as the jump; the
// offsets expected in the tests build on that length.
Bytes Jmp(std::uint32_t cell) { return Join({{0xFF, 0x25}, Le32(cell)}); }

// A RIP-relative instruction of 64-bit code at `address` whose last four bytes
// are the displacement to `cell`.
Bytes RipRelative(Bytes opcode, std::uint64_t address, std::uint64_t cell) {
    // The displacement counts from the end of the instruction, so the opcode bytes passed in must
    // include any prefixes. For FF 15 at 0x140000000 and a cell at 0x140001000, next is
    // 0x140000006 and the displacement 0xFFA. A cell below the code gives a negative difference,
    // which the cast to 32 bits keeps in two's complement.
    const std::uint64_t next = address + opcode.size() + 4;
    return Join({opcode, Le32(static_cast<std::uint32_t>(cell - next))});
}

// Looks the name up in the export table of the file itself, so the expected address does not
// depend on the walk being tested.
std::uint64_t ExportRva(const std::string& hostPath, const std::string& name) {
    TExportList exports;
    ReadExports(exports, "kernel32.dll", testing::ReadHostFile(hostPath));
    for (const TExport& entry : exports)
        if (entry.Name == name) return entry.Rva;
    // 0 stands for a name that was not found; added to a module base it would yield the base
    // itself, which the 32-bit fixture checks for.
    return 0;
}

// The offset is relative to the walked entry's base, while target is the absolute pointer stored
// in the cell, not the address of the cell.
struct ExpectedReference {
    std::uint64_t offset;
    std::string type;
    std::uint64_t target;
    std::string targetName;
    bool isSelf;
};

// The entry size can be smaller than the memory region behind it, which lets a row move the end of
// the walk without remapping memory. The intermodular flag is expected when at least one reference
// leaves the walked entry.
struct WalkCase {
    std::string name;
    Bytes code;  // at the walked region's start; the rest is zero
    std::uint64_t entrySize;
    std::vector<ExpectedReference> references;
    bool intermodular;
};

class CodeReferenceTest : public testing::LoggedTest {
protected:
    static constexpr std::uint64_t kRegion = 0x500000;

    // Prepares the process and the file on disk but maps nothing, so a derived fixture or test can
    // choose the bitness and layout first.
    void SetUp() override {
        LoggedTest::SetUp();
        sim_ = &system_.AddProcess(1234, "demo.exe");
        process_.Pid = 1234;
        process_.Name = "demo.exe";
        system_.AddHostFile(kKernel32, testing::WinePeFile(false, "kernel32.dll"));
    }

    // Puts an entry straight into the module list without scanning; it creates no memory, so the
    // caller adds the matching region as well. The bitness is copied from the process at this
    // moment, so process_.Is64Bit must be set beforehand. The list takes ownership, and the
    // returned reference points to the stored entry.
    TModule& AddEntry(const std::string& name, std::uint64_t base, std::uint64_t size, TModuleKind kind) {
        auto module = std::make_unique<TModule>();
        module->Owner = &process_;
        module->Name = name;
        module->Base = base;
        module->Size = size;
        module->Kind = kind;
        module->Is64Bit = process_.Is64Bit;
        return process_.Modules.Add(std::move(module));
    }

    void AddPage(std::uint64_t base, std::uint64_t size, std::uint32_t protect = memory::kReadWrite) {
        sim_->AddRegion({.base = base, .size = size, .protect = protect});
    }

    // Writes the code over a zeroed region.
    void PutCode(std::uint64_t base, const Bytes& code) {
        // Clearing first keeps instructions of an earlier, longer row from surviving behind a
        // shorter one and producing extra references.
        auto& bytes = sim_->RegionAt(base)->bytes;
        std::fill(bytes.begin(), bytes.end(), 0);
        sim_->WriteBytes(base, code);
    }

    // Compares count and order as well as content. The ASSERT checks leave just this helper when
    // they fail; the calling test carries on after it.
    void ExpectReferences(const TModule& walked, const std::vector<ExpectedReference>& expected) {
        ASSERT_NE(walked.References, nullptr);
        ASSERT_EQ(walked.References->Count(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const TReference& reference = walked.References->Items(i);
            SCOPED_TRACE(i);
            EXPECT_EQ(reference.Module, &walked);
            EXPECT_EQ(reference.Origin, walked.Base + expected[i].offset);
            EXPECT_EQ(reference.InstructionType, expected[i].type);
            EXPECT_EQ(reference.Target, expected[i].target);
            // Stops before the dereference below when a reference has no target entry.
            ASSERT_NE(reference.TargetModule, nullptr);
            EXPECT_EQ(reference.TargetModule->Name, expected[i].targetName);
            EXPECT_EQ(reference.IsSelf, expected[i].isSelf);
        }
    }

    std::size_t LinesWith(const std::string& text) const {
        return static_cast<std::size_t>(std::count_if(log_.Lines().begin(), log_.Lines().end(),
                                                      [&](const LogLine& line) { return line.text == text; }));
    }

    testing::SimulatedSystem system_;
    TModuleDatabase database_;
    // Must stay below system_ and database_: members are initialized in declaration order, and
    // this initializer uses both.
    Environment environment_{system_, database_, system_.directories};
    testing::SimProcess* sim_ = nullptr;
    TProcess process_;
};

// A 32-bit process: kernel32 from Wine's PE32 file, an import-like data page
// of pointer cells, a page-file mapping, an unreadable page and the walked
// private executable region.
class CodeReferenceWalk32 : public CodeReferenceTest {
protected:
    static constexpr std::uint32_t kSleepCell = 0x600000;
    static constexpr std::uint32_t kZeroCell = 0x600004;
    static constexpr std::uint32_t kPagefileCell = 0x600008;
    static constexpr std::uint32_t kSelfCell = 0x60000C;
    static constexpr std::uint32_t kNowhereCell = 0x600010;
    // Two bytes lie at the end of page 0x600000 and two at the start of 0x601000, so the pointer
    // has to be put together from both pages.
    static constexpr std::uint32_t kStraddlingCell = 0x600FFE;
    static constexpr std::uint32_t kUnreadableCell = 0x700000;
    // The first half is readable on page 0x800000, but the second half falls on the unreadable
    // page 0x801000.
    static constexpr std::uint32_t kHalfUnreadableCell = 0x800FFE;

    void SetUp() override {
        CodeReferenceTest::SetUp();
        sim_->MapImage(0x7B000000, *system_.ReadWholeFile(kKernel32), kKernel32);
        // This runs before entries are added by hand: with one image mapped, kernel32 is the sole
        // entry and can be taken by index 0.
        ASSERT_EQ(GetModules(process_, environment_), 1);
        kernel32_ = &process_.Modules.Items(0);
        sleep_ = static_cast<std::uint32_t>(kernel32_->Base + ExportRva(testing::WinePeFile(false, "kernel32.dll"), "Sleep"));
        // Equality would mean an RVA of 0, that is, Sleep was not found among the exports.
        ASSERT_NE(sleep_, kernel32_->Base);

        AddPage(0x600000, 0x2000);
        sim_->Write<std::uint32_t>(kSleepCell, sleep_);
        sim_->Write<std::uint32_t>(kPagefileCell, 0x320010);
        // An address inside the walked region, so a jump through this cell counts as a reference
        // to itself.
        sim_->Write<std::uint32_t>(kSelfCell, kRegion + 0x100);
        sim_->Write<std::uint32_t>(kNowhereCell, 0x0DEAD000);
        sim_->Write<std::uint32_t>(kStraddlingCell, sleep_);
        sim_->AddRegion({.base = 0x320000, .size = 0x1000, .type = memory::kMapped});
        AddEntry("<Pagefile backed>", 0x320000, 0x1000, mkPagefile);
        sim_->AddRegion({.base = 0x700000, .size = 0x1000, .unreadable = true});
        AddPage(0x800000, 0x1000);
        sim_->AddRegion({.base = 0x801000, .size = 0x1000, .unreadable = true});
        // The memory and the list entry cover the same range; a row may later shrink the entry's
        // size while the memory stays.
        AddPage(kRegion, 0x1000, memory::kExecuteReadWrite);
        region_ = &AddEntry("$exR500000", kRegion, 0x1000, mkExecRegion);
    }

    TModule* kernel32_ = nullptr;
    TModule* region_ = nullptr;
    std::uint32_t sleep_ = 0;
};

TEST_F(CodeReferenceWalk32, WhichInstructionsAndCellsGiveReferences) {
    const std::string call = "CALL DWORD PTR []";
    const std::string jmp = "JMP DWORD PTR []";
    const ExpectedReference sleepCall{0, call, sleep_, "kernel32.dll", false};
    const auto sleepCallAt = [&](std::uint64_t offset) { return ExpectedReference{offset, call, sleep_, "kernel32.dll", false}; };
    // A reference needs a decodable call or jump, a flat cell address, a readable cell and a
    // pointer into a suitable entry. After bytes that do not decode, the walk moves one byte: in
    // FF FF FF 15 the first two positions fail and the call is found at offset 2. At the end, 28
    // bytes must remain: with a size of 0x40, offset 36 is examined because 36 + 28 = 64, and
    // offset 37 is not.
    const std::vector<WalkCase> cases = {
        {"call through an import slot holding Sleep", Call(kSleepCell), 0x1000, {sleepCall}, true},
        {"jump through a cell into the region itself", Jmp(kSelfCell), 0x1000,
         {{0, jmp, kRegion + 0x100, "$exR500000", true}}, false},
        {"references in address order", Join({Jmp(kSelfCell), Call(kSleepCell)}), 0x1000,
         {{0, jmp, kRegion + 0x100, "$exR500000", true}, sleepCallAt(6)}, true},
        {"a cell holding 0", Call(kZeroCell), 0x1000, {}, false},
        {"a pointer into a page-file mapping", Call(kPagefileCell), 0x1000, {}, false},
        {"a pointer outside every entry", Call(kNowhereCell), 0x1000, {}, false},
        {"a cell on an unreadable page", Call(kUnreadableCell), 0x1000, {}, false},
        {"a cell straddling two pages", Call(kStraddlingCell), 0x1000, {sleepCall}, true},
        {"a straddling cell whose second page is unreadable", Call(kHalfUnreadableCell), 0x1000, {}, false},
        {"segment and branch-hint prefixes", Join({{0x3E}, Call(kSleepCell), {0x2E}, Call(kSleepCell)}), 0x1000,
         {sleepCall, sleepCallAt(7)}, true},
        {"an FS-relative cell is no flat address", Join({{0x64}, Call(kSleepCell)}), 0x1000, {}, false},
        {"a lock prefix makes the call invalid: stepped one byte", Join({{0xF0}, Call(kSleepCell)}), 0x1000,
         {sleepCallAt(1)}, true},
        {"undecodable bytes stepped one at a time", Join({{0xFF, 0xFF}, Call(kSleepCell)}), 0x1000, {sleepCallAt(2)}, true},
        {"an instruction 28 bytes before the end is examined", Join({Nops(0x40 - 28), Call(kSleepCell)}), 0x40,
         {sleepCallAt(0x40 - 28)}, true},
        {"one 27 bytes before the end is not", Join({Nops(0x40 - 27), Call(kSleepCell)}), 0x40, {}, false},
        {"an entry of 27 bytes examines nothing", Call(kSleepCell), 27, {}, false},
    };
    for (const WalkCase& row : cases) {
        SCOPED_TRACE(row.name);
        PutCode(kRegion, row.code);
        region_->Size = row.entrySize;
        // Without the reset, the first status and the error check below would also see what
        // earlier rows logged.
        log_.Reset();
        EXPECT_EQ(GetCodeReferences(*region_, process_, environment_), static_cast<std::int32_t>(row.references.size()));
        ExpectReferences(*region_, row.references);
        EXPECT_EQ(region_->References->HasIntermodular, row.intermodular);
        EXPECT_EQ(log_.StatusHistory().front(), "Walking through \"$exR500000\" @ 0x00500000");
        EXPECT_EQ(log_.Status(), Format("Got %d references for $exR500000", static_cast<int>(row.references.size())));
        // Even the rows with unreadable cells must log no error; such a cell merely gives no
        // reference.
        for (const LogLine& line : log_.Lines()) EXPECT_NE(line.kind, LogKind::Error) << line.text;
    }
    ASSERT_NE(kernel32_->Exports, nullptr);  // the references window names the exports
}

TEST_F(CodeReferenceWalk32, AWalkOpensTheProcessTwiceAndReadsEachPointerPageOnce) {
    AddPage(0x510000, 0x1000);  // a second import page
    sim_->Write<std::uint32_t>(0x510800, sleep_);
    Bytes code;
    // Five instructions of six bytes make 30 bytes a round, 1800 in total, which fits the region.
    // Three of the five give a reference, so 60 rounds yield 180.
    for (int i = 0; i < 60; ++i) {
        code = Join({code, Call(kSleepCell), Jmp(kSelfCell), Call(0x510800), Call(kUnreadableCell), Call(kZeroCell)});
    }
    PutCode(kRegion, code);
    // SetUp has already opened and read the process, so the counts are taken as differences from
    // here.
    const int opens = system_.processOpens;
    const int reads = system_.processReads;
    EXPECT_EQ(GetCodeReferences(*region_, process_, environment_), 180);
    EXPECT_EQ(system_.processOpens - opens, 2);  // the copy, then every pointer cell
    // The Sleep, self and zero cells share page 0x600000, and 0x510800 lies on the second page.
    // The failed read must be remembered like a good one, or the unreadable page would be tried 60
    // times.
    EXPECT_EQ(system_.processReads - reads, 1 + 3);  // the copy, two readable pages, the unreadable one once

    // A region without candidates opens the process only for its copy.
    PutCode(kRegion, Nops(0x100));
    const int opensBefore = system_.processOpens;
    EXPECT_EQ(GetCodeReferences(*region_, process_, environment_), 0);
    EXPECT_EQ(system_.processOpens - opensBefore, 1);
}

TEST_F(CodeReferenceWalk32, CellsSpreadOverMorePagesThanAreKeptReadTheirOwnValues) {
    constexpr int kPages = 20;
    AddPage(0x900000, kPages * 0x1000);
    Bytes code;
    std::vector<ExpectedReference> expected;
    // Each page's cell holds its own target, the kernel32 base plus 0x1000 plus the page number,
    // so a value taken from the wrong kept page shows up as a wrong target. The expected offset is
    // code.size(), which must be read before the call is appended.
    const auto callPage = [&](int page) {
        const auto cell = static_cast<std::uint32_t>(0x900000 + page * 0x1000 + 0x10);
        const auto target = static_cast<std::uint32_t>(kernel32_->Base + 0x1000 + page);
        sim_->Write<std::uint32_t>(cell, target);
        expected.push_back({code.size(), "CALL DWORD PTR []", target, "kernel32.dll", false});
        code = Join({code, Call(cell)});
    };
    // Forward, backward, then every third page: this mixes pages just used with pages displaced
    // long ago. The passes give 20 + 20 + 7 = 47 calls.
    for (int page = 0; page < kPages; ++page) callPage(page);
    for (int page = kPages - 1; page >= 0; --page) callPage(page);
    for (int page = 0; page < kPages; page += 3) callPage(page);
    PutCode(kRegion, code);
    EXPECT_EQ(GetCodeReferences(*region_, process_, environment_), static_cast<std::int32_t>(expected.size()));
    ExpectReferences(*region_, expected);
}

TEST_F(CodeReferenceWalk32, UnreadableRegionKeepsTheListItHad) {
    PutCode(kRegion, Call(kSleepCell));
    ASSERT_EQ(GetCodeReferences(*region_, process_, environment_), 1);
    // The raw pointer is kept for its identity: a new list with equal content would not pass the
    // comparison below.
    const TRefList* earlier = region_->References.get();
    sim_->RegionAt(kRegion)->unreadable = true;
    EXPECT_EQ(GetCodeReferences(*region_, process_, environment_), 0);
    EXPECT_EQ(region_->References.get(), earlier);
    EXPECT_EQ(log_.Texts().back(), "[01:02:03] Could not examine region $exR500000");
    EXPECT_TRUE(Logged("[01:02:03] [1234] demo.exe :: Error reading 0x00500000 [4096]..."));
}

TEST_F(CodeReferenceWalk32, PointerReadsThatCannotOpenTheProcessGiveNoReferences) {
    PutCode(kRegion, Join({Call(kSleepCell), Call(kSleepCell), Jmp(kSelfCell)}));
    // The copy's handle is already open when this hook fires, so the copy succeeds and the next
    // attempt to open the process is refused.
    sim_->onRead = [&](std::uint64_t, std::uint64_t) { sim_->readDenied = true; };  // after the copy's open
    EXPECT_EQ(GetCodeReferences(*region_, process_, environment_), 0);
    ASSERT_NE(region_->References, nullptr);
    // The copy succeeded, so the region gets a new, empty list, unlike a region that could not be
    // copied, which keeps its former one.
    EXPECT_EQ(region_->References->Count(), 0u);
    // Three cells wait to be read, yet the failed opening is reported once and not repeated for
    // each.
    EXPECT_EQ(LinesWith("[01:02:03] Error opening [1234] demo.exe for reading..."), 1u);
    EXPECT_EQ(log_.Status(), "Got 0 references for $exR500000");
}

TEST_F(CodeReferenceWalk32, ACellOfTheRegionThatStopsReadingGivesNoReferenceAndTheWalkGoesOn) {
    // The first call reads a cell on the region's own second page, which the
    // target makes unreadable right after the copy; the second leads to Sleep.
    AddPage(kRegion + 0x1000, 0x1000, memory::kExecuteReadWrite);
    // The entry now spans two separately added regions, so the second can become unreadable while
    // the first stays intact.
    region_->Size = 0x2000;
    PutCode(kRegion, Join({Call(kRegion + 0x1800), Call(kSleepCell)}));
    sim_->Write<std::uint32_t>(kRegion + 0x1800, sleep_);
    int readsSeen = 0;
    sim_->onRead = [&](std::uint64_t, std::uint64_t) {
        if (++readsSeen == 2) sim_->RegionAt(kRegion + 0x1000)->unreadable = true;
    };
    FindCodeInjections(process_, environment_);
    ExpectReferences(*region_, {{6, "CALL DWORD PTR []", sleep_, "kernel32.dll", false}});
    // The surviving reference leads into kernel32, which is enough to reclassify the region even
    // though the other cell failed.
    EXPECT_EQ(region_->Kind, mkInjectedCode);
    // The walk ends before the region is renamed, so the status still carries the old name.
    EXPECT_EQ(log_.Status(), "Got 1 references for $exR500000");
    for (const LogLine& line : log_.Lines()) EXPECT_NE(line.kind, LogKind::Error) << line.text;
}

TEST_F(CodeReferenceTest, SixtyFourBitCodeReadsRipRelativeQwordCells) {
    constexpr char kKernel64[] = "C:\\x64\\kernel32.dll";
    constexpr std::uint64_t kRegion64 = 0x140000000;
    // The 0x67 prefix cuts the computed address to 32 bits: the cell at 0x140001010 becomes
    // 0x40001010, which is offset 0x10 on this page.
    constexpr std::uint64_t kLowPage = 0x40001000;   // reached through [eip + disp32]
    constexpr std::uint64_t kBelowPage = 0x13FFF0000;  // reached with a negative displacement
    // Set before GetModules and AddEntry, because AddEntry copies the bitness into the region's
    // entry.
    process_.Is64Bit = true;
    system_.tool64 = true;
    sim_->addressLimit = 0x7FFFFFFF0000;  // a 64-bit address space
    system_.AddHostFile(kKernel64, testing::WinePeFile(true, "kernel32.dll"));
    sim_->MapImage(0x7FF800000000, *system_.ReadWholeFile(kKernel64), kKernel64);
    ASSERT_EQ(GetModules(process_, environment_), 1);
    const std::uint64_t sleep = 0x7FF800000000 + ExportRva(testing::WinePeFile(true, "kernel32.dll"), "Sleep");

    AddPage(kRegion64, 0x2000, memory::kExecuteReadWrite);
    AddPage(kLowPage, 0x1000);
    AddPage(kBelowPage, 0x1000);
    TModule& region = AddEntry("$exR140000000", kRegion64, 0x2000, mkExecRegion);
    sim_->Write<std::uint64_t>(kRegion64 + 0x1000, sleep);
    sim_->Write<std::uint64_t>(kRegion64 + 0x1008, kRegion64 + 0x100);
    sim_->Write<std::uint64_t>(kLowPage + 0x10, sleep);  // [rip] would find 0 at kRegion64 + 0x1010
    sim_->Write<std::uint64_t>(kBelowPage, sleep);

    // The lengths are 6, 7, 7 and 6 bytes, since a prefix adds one, so the instructions start at
    // 0, 6, 13 and 20. Each address passed here must match that running offset, or the
    // displacement would lead to another cell.
    const Bytes code = Join({RipRelative({0xFF, 0x15}, kRegion64, kRegion64 + 0x1000),
                             RipRelative({0x48, 0xFF, 0x25}, kRegion64 + 6, kRegion64 + 0x1008),
                             RipRelative({0x67, 0xFF, 0x15}, kRegion64 + 13, kRegion64 + 0x1010),
                             RipRelative({0xFF, 0x15}, kRegion64 + 20, kBelowPage)});
    sim_->WriteBytes(kRegion64, code);
    EXPECT_EQ(GetCodeReferences(region, process_, environment_), 4);
    ExpectReferences(region, {{0, "CALL QWORD PTR []", sleep, "kernel32.dll", false},
                              {6, "JMP QWORD PTR []", kRegion64 + 0x100, "$exR140000000", true},
                              {13, "CALL QWORD PTR []", sleep, "kernel32.dll", false},
                              {20, "CALL QWORD PTR []", sleep, "kernel32.dll", false}});
    // Addresses of a 64-bit process are printed with 16 digits, against eight in the 32-bit tests.
    EXPECT_EQ(log_.StatusHistory().front(), "Walking through \"$exR140000000\" @ 0x0000000140000000");
}

using CodeInjectionTest = CodeReferenceTest;

TEST_F(CodeInjectionTest, ExecutableRegionsWithReferencesAreRenamed) {
    sim_->MapImage(0x7B000000, *system_.ReadWholeFile(kKernel32), kKernel32);
    const std::uint32_t sleep =
        static_cast<std::uint32_t>(0x7B000000 + ExportRva(testing::WinePeFile(false, "kernel32.dll"), "Sleep"));
    AddPage(0x600000, 0x1000);  // cells: Sleep, a page-file address, into 0x510000
    sim_->Write<std::uint32_t>(0x600000, sleep);
    sim_->Write<std::uint32_t>(0x600004, 0x320010);
    // This address lies inside region 0x510000: the jump there is a self-reference, while the same
    // cell used from 0x550000 crosses into another region.
    sim_->Write<std::uint32_t>(0x600008, 0x510080);
    sim_->AddRegion({.base = 0x320000, .size = 0x1000, .type = memory::kMapped});
    const struct {
        std::uint64_t base;
        std::uint32_t protect;
        Bytes code;
        bool unreadable;
    } regions[] = {
        {0x500000, memory::kExecuteReadWrite, Call(0x600000), false},
        {0x510000, memory::kExecuteRead, Jmp(0x600008), false},
        {0x520000, memory::kExecuteReadWrite, Nops(0x40), false},
        {0x530000, memory::kExecuteReadWrite, Call(0x600004), false},
        {0x540000, memory::kExecuteReadWrite, Call(0x600000), true},
        {0x550000, memory::kExecute, Call(0x600008), false},  // into another region
    };
    for (const auto& region : regions) {
        sim_->AddRegion({.base = region.base, .size = 0x1000, .protect = region.protect, .unreadable = region.unreadable});
        sim_->WriteBytes(region.base, region.code);
    }
    // The modules are listed before the mappings are added, which gives the order expected below:
    // kernel32 first, then the mapped regions.
    GetModules(process_, environment_);
    GetMappings(process_, environment_);
    log_.Reset();

    // The result is 0 although three regions are reclassified, so it is no count of findings; the
    // outcome is read from the entries.
    EXPECT_EQ(FindCodeInjections(process_, environment_), 0);
    struct Expected {
        std::uint64_t base;
        std::string name;
        TModuleKind kind;
        std::string info;
    };
    // A reference into another executable region is enough for an injected-code entry, as 0x550000
    // shows; no DLL has to be involved. The pointer of 0x530000 leads into a page-file mapping and
    // gives no reference, so that region keeps its name, as does the unreadable 0x540000.
    const std::vector<Expected> expected = {
        {0x7B000000, "kernel32.dll", mkModule, ""},
        {0x320000, "<Pagefile backed>", mkPagefile, "Pagefile region"},
        {0x500000, "$rCode500000", mkInjectedCode, "contains intermodular code-references"},
        {0x510000, "$SrCode510000", mkSelfCode, "only references itself (apparently)"},
        {0x520000, "$exR520000", mkExecRegion, "[ex]ecutable [R]egion"},
        {0x530000, "$exR530000", mkExecRegion, "[ex]ecutable [R]egion"},
        {0x540000, "$exR540000", mkExecRegion, "[ex]ecutable [R]egion"},
        {0x550000, "$rCode550000", mkInjectedCode, "contains intermodular code-references"},
    };
    ASSERT_EQ(process_.Modules.Count(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const TModule& module = process_.Modules.Items(i);
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(module.Base, expected[i].base);
        EXPECT_EQ(module.Name, expected[i].name);
        EXPECT_EQ(module.Kind, expected[i].kind);
        EXPECT_EQ(module.Info, expected[i].info);
    }
    EXPECT_EQ(process_.Modules.Items(0).References, nullptr);  // only executable regions are walked
    // Index 3 is the region at 0x510000, whose single reference leads to itself.
    EXPECT_EQ(process_.Modules.Items(3).References->Count(), 1u);  // kept for "Show Code References"

    EXPECT_EQ(log_.Texts().front(), "[01:02:03] Getting Code Injections for [1234] demo.exe");
    std::vector<std::string> errors;
    for (const LogLine& line : log_.Lines())
        if (line.kind == LogKind::Error) errors.push_back(line.text);
    // The unreadable region is the one source of errors, and the search goes on to 0x550000 after
    // it.
    EXPECT_EQ(errors, (std::vector<std::string>{"[01:02:03] [1234] demo.exe :: Error reading 0x00540000 [4096]...",
                                                "[01:02:03] Could not examine region $exR540000"}));
    std::vector<std::string> tested;
    for (const std::string& status : log_.StatusHistory())
        if (status.starts_with("Testing")) tested.push_back(status);
    // Neither kernel32 nor the page-file mapping appears here; the six executable regions are
    // tested in list order.
    EXPECT_EQ(tested, (std::vector<std::string>{
                          "Testing [0x500000] as CodeInjection-Candidate...", "Testing [0x510000] as CodeInjection-Candidate...",
                          "Testing [0x520000] as CodeInjection-Candidate...", "Testing [0x530000] as CodeInjection-Candidate...",
                          "Testing [0x540000] as CodeInjection-Candidate...", "Testing [0x550000] as CodeInjection-Candidate..."}));
}

}  // namespace
}  // namespace corvalent
