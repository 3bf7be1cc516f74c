#include "pe/relocations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "pe/code_ranges.h"
#include "pe/image_layout.h"
#include "support/pe_builder.h"
#include "support/simulated_system.h"
#include "support/wine_pe_files.h"

namespace corvalent::pe {
namespace {

TEST(RelocateCleanImage, MovesEveryRelocatedSlotAndNothingElse) {
    for (const bool is64 : {false, true}) {
        for (const char* name : {"kernel32.dll", "user32.dll", "msvcrt.dll", "comctl32.dll"}) {
            SCOPED_TRACE(std::string(name) + (is64 ? " (64)" : " (32)"));
            const auto file = testing::ReadHostFile(testing::WinePeFile(is64, name));
            const auto original = LayOutAsImage(ByteView(file));
            ASSERT_TRUE(original);
            const auto headers = PeImage::Parse(ByteView(*original), Layout::Image);
            ASSERT_TRUE(headers);
            const std::uint64_t targetBase = headers->ImageBase() + (is64 ? 0x12340000000ULL : 0x01230000ULL);

            std::vector<std::uint8_t> moved = *original;
            TRelocList relocations;
            ASSERT_TRUE(RelocateCleanImage(MutableByteView(moved), *headers, targetBase, relocations));
            ASSERT_GT(relocations.Count(), 10u);

            // Independently: every slot grew by the delta, and only slot bytes changed.
            const std::uint64_t delta = targetBase - headers->ImageBase();
            std::vector<bool> inSlot(moved.size(), false);
            for (const TReloc& reloc : relocations.All()) {
                EXPECT_EQ(reloc.Address, targetBase + reloc.Rva);
                EXPECT_EQ(reloc.Width, is64 ? 8 : 4);
                std::uint64_t before = 0;
                std::uint64_t after = 0;
                std::memcpy(&before, original->data() + reloc.Rva, reloc.Width);
                std::memcpy(&after, moved.data() + reloc.Rva, reloc.Width);
                const std::uint64_t mask = reloc.Width == 8 ? ~0ULL : 0xFFFFFFFFULL;
                ASSERT_EQ((after - before) & mask, delta & mask) << std::hex << reloc.Rva;
                for (int i = 0; i < reloc.Width; ++i) inSlot[reloc.Rva + i] = true;
            }
            for (std::size_t i = 0; i < moved.size(); ++i) {
                if (inSlot[i]) continue;
                ASSERT_EQ(moved[i], (*original)[i]) << "byte " << std::hex << i;
            }

            // At the preferred base the slots are still recorded and nothing changes.
            std::vector<std::uint8_t> unmoved = *original;
            TRelocList atBase;
            ASSERT_TRUE(RelocateCleanImage(MutableByteView(unmoved), *headers, headers->ImageBase(), atBase));
            EXPECT_EQ(atBase.Count(), relocations.Count());
            EXPECT_EQ(unmoved, *original);
        }
    }
}

TEST(RelocateCleanImage, EdgeCasesOfTheDirectory) {
    // Blocks: one with a HIGHLOW, a DIR64 (skipped in PE32), an ABSOLUTE filler;
    // then a block of size 0 that must end the walk instead of looping.
    std::vector<std::uint8_t> reloc;
    testing::PeBuilder::Put<BaseRelocationBlock>(reloc, 0, {0x1000, 8 + 3 * 2});
    testing::PeBuilder::Put<std::uint16_t>(reloc, 8, 0x3010);
    testing::PeBuilder::Put<std::uint16_t>(reloc, 10, 0xA020);
    testing::PeBuilder::Put<std::uint16_t>(reloc, 12, 0x0000);
    testing::PeBuilder::Put<BaseRelocationBlock>(reloc, 14, {0x1000, 0});
    testing::PeBuilder::Put<std::uint16_t>(reloc, 22, 0x3030);

    testing::PeBuilder builder(false, 0x10000000);
    std::vector<std::uint8_t> code(0x100, 0x90);
    testing::PeBuilder::Put<std::uint32_t>(code, 0x10, 0x10001234);
    builder.AddSection(".text", code, 0x60000020);
    const std::uint32_t relocRva = builder.AddSection(".reloc", reloc, 0x42000040);
    builder.SetDirectory(kBaseRelocationDirectory, relocRva, static_cast<std::uint32_t>(reloc.size()));
    auto image = *LayOutAsImage(ByteView(builder.Build()));
    const auto headers = PeImage::Parse(ByteView(image), Layout::Image);
    ASSERT_TRUE(headers);

    TRelocList relocations;
    ASSERT_TRUE(RelocateCleanImage(MutableByteView(image), *headers, 0x20000000, relocations));
    ASSERT_EQ(relocations.Count(), 1u);
    EXPECT_EQ(relocations.Items(0).Rva, 0x1010u);
    std::uint32_t value = 0;
    std::memcpy(&value, image.data() + 0x1010, 4);
    EXPECT_EQ(value, 0x20001234u);

    // Without a relocation directory: false and an empty list.
    testing::PeBuilder plain(false);
    plain.AddSection(".text", code, 0x60000020);
    auto plainImage = *LayOutAsImage(ByteView(plain.Build()));
    TRelocList none;
    EXPECT_FALSE(RelocateCleanImage(MutableByteView(plainImage), *PeImage::Parse(ByteView(plainImage), Layout::Image),
                                    0x20000000, none));
    EXPECT_EQ(none.Count(), 0u);
}

TEST(RelocateCleanImage, TheWalkEndsAtTheDirectorysEnd) {
    // Two blocks of one HIGHLOW each (0x1010, then 0x1020), 12 bytes apiece.
    std::vector<std::uint8_t> reloc;
    testing::PeBuilder::Put<BaseRelocationBlock>(reloc, 0, {0x1000, 12});
    testing::PeBuilder::Put<std::uint16_t>(reloc, 8, 0x3010);
    testing::PeBuilder::Put<BaseRelocationBlock>(reloc, 12, {0x1000, 12});
    testing::PeBuilder::Put<std::uint16_t>(reloc, 20, 0x3020);
    std::vector<std::uint8_t> code(0x100, 0x90);
    testing::PeBuilder::Put<std::uint32_t>(code, 0x10, 0x10001111);
    testing::PeBuilder::Put<std::uint32_t>(code, 0x20, 0x10002222);

    const struct {
        std::uint32_t directorySize;
        std::vector<std::uint32_t> relocated;
    } cases[] = {
        {24, {0x1010, 0x1020}},
        {32, {0x1010, 0x1020}},  // zero bytes after the last block end the walk as before
        {12, {0x1010}},          // the second block lies beyond the directory
        {20, {0x1010}},          // the second block would run past its end
        {14, {0x1010}},          // not even the second block's header fits
        {11, {}},                // the first block runs past it
        {0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directorySize);
        testing::PeBuilder builder(false, 0x10000000);
        builder.AddSection(".text", code, 0x60000020);
        const std::uint32_t relocRva = builder.AddSection(".reloc", reloc, 0x42000040);
        builder.SetDirectory(kBaseRelocationDirectory, relocRva, c.directorySize);
        auto image = *LayOutAsImage(ByteView(builder.Build()));
        const auto headers = PeImage::Parse(ByteView(image), Layout::Image);
        ASSERT_TRUE(headers);

        TRelocList relocations;
        RelocateCleanImage(MutableByteView(image), *headers, 0x20000000, relocations);
        std::vector<std::uint32_t> relocated;
        for (const TReloc& slot : relocations.All()) relocated.push_back(slot.Rva);
        EXPECT_EQ(relocated, c.relocated);
        for (const std::uint32_t rva : {0x1010u, 0x1020u}) {
            std::uint32_t value = 0;
            std::memcpy(&value, image.data() + rva, 4);
            const bool moved = std::find(relocated.begin(), relocated.end(), rva) != relocated.end();
            EXPECT_EQ(value >> 28, moved ? 2u : 1u) << std::hex << rva;
        }
    }
}

TEST(TRelocList, FindMatchesADifferenceStartingInAllButTheLastByteOfASlot) {
    TRelocList list;
    list.Add({0x1000, 0x0, 4});
    list.Add({0x2000, 0x1000, 8});
    list.Add({0x1002, 0x2, 4});  // overlaps the first; list order decides
    const struct {
        std::uint64_t address;
        std::uint64_t found;  // 0: none
    } cases[] = {{0x0FFF, 0},      {0x1000, 0x1000}, {0x1001, 0x1000}, {0x1002, 0x1000},
                 {0x1003, 0x1002}, {0x1004, 0x1002}, {0x1005, 0},      {0x2000, 0x2000},
                 {0x2006, 0x2000}, {0x2007, 0},      {0x0, 0}};
    for (const auto& c : cases) {
        const TReloc* found = list.Find(c.address);
        EXPECT_EQ(found ? found->Address : 0, c.found) << std::hex << c.address;
    }
}

// Blocks in address order are searched; a list out of order is walked
// whole. Either way a range gets exactly its slots, in list order.
TEST(TRelocList, ForEachInRvaRangeVisitsTheRangesSlotsInListOrder) {
    const std::vector<std::uint32_t> ascending = {0x10, 0x20, 0x20, 0x30, 0x40};
    const std::vector<std::uint32_t> shuffled = {0x30, 0x10, 0x40, 0x20, 0x2F};
    for (const auto& rvas : {ascending, shuffled}) {
        TRelocList list;
        for (const std::uint32_t rva : rvas) list.Add({0x400000u + rva, rva, 4});
        for (const auto& [start, end] : {std::pair{0x20u, 0x40u}, {0x0u, 0x100u}, {0x11u, 0x20u}, {0x40u, 0x41u}}) {
            std::vector<std::uint32_t> expected;
            for (const std::uint32_t rva : rvas)
                if (rva >= start && rva < end) expected.push_back(rva);
            std::vector<std::uint32_t> visited;
            list.ForEachInRvaRange(start, end, [&](const TReloc& reloc) { visited.push_back(reloc.Rva); });
            EXPECT_EQ(visited, expected) << std::hex << start << "-" << end;
        }
    }
}

TEST(SplitSection, CoversExactlyTheBytesOutsideTheDirectories) {
    using Ranges = std::vector<CodeRange>;
    const auto same = [](const Ranges& a, const Ranges& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].start != b[i].start || a[i].length != b[i].length) return false;
        return true;
    };
    const struct {
        std::string name;
        std::vector<DirectoryRange> directories;
        Ranges expected;
        std::uint32_t start = 0x1000;
        std::uint32_t length = 0x5000;
        std::uint32_t imageSize = 0x10000;
    } cases[] = {
        {"two directories", {{0x1000, 0x200}, {0x4000, 0x50}}, {{0x1200, 0x2E00}, {0x4050, 0x1FB0}}},
        {"no directory", {}, {{0x1000, 0x5000}}},
        {"directory before the section", {{0x100, 0x200}}, {{0x1000, 0x5000}}},
        {"directory after the section", {{0x7000, 0x200}}, {{0x1000, 0x5000}}},
        {"directory reaching into the start", {{0x800, 0x900}}, {{0x1100, 0x4F00}}},
        {"directory running past the end", {{0x5F00, 0x1000}}, {{0x1000, 0x4F00}}},
        {"overlapping directories", {{0x2000, 0x400}, {0x2200, 0x400}}, {{0x1000, 0x1000}, {0x2600, 0x3A00}}},
        {"nested directory", {{0x2000, 0x1000}, {0x2100, 0x10}}, {{0x1000, 0x1000}, {0x3000, 0x3000}}},
        {"whole section", {{0x1000, 0x5000}}, {}},
        {"adjacent directories", {{0x2000, 0x100}, {0x2100, 0x100}}, {{0x1000, 0x1000}, {0x2200, 0x3E00}}},
        {"section running past the image's end", {}, {{0x1000, 0x3000}}, 0x1000, 0x5000, 0x4000},
        {"section starting at the image's end", {}, {}, 0x4000, 0x1000, 0x4000},
        // Section and directory ending beyond 4 GiB: nothing wraps around to the image's start.
        {"section past 4 GiB", {}, {{0x4E2B0007, 0x1FF9}}, 0x4E2B0007, 0xD00063F1, 0x4E2B2000},
        {"directory ending past 4 GiB", {{0x4E2B1000, 0xB27C0000}}, {{0x4E2B0007, 0xFF9}}, 0x4E2B0007, 0xD00063F1,
         0xFFFFF000},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(same(SplitSection(c.start, c.length, c.directories, c.imageSize), c.expected)) << c.name;
    }
}

TEST(BuildDirectoryList, KeepsDirectoriesWithAddressAndSizeByAddress) {
    testing::PeBuilder builder(false);
    builder.AddSection(".text", std::vector<std::uint8_t>(0x100), 0x60000020);
    builder.SetDirectory(kImportDirectory, 0x3000, 0x28);
    builder.SetDirectory(kExportDirectory, 0x2000, 0x40);
    builder.SetDirectory(kBaseRelocationDirectory, 0x4000, 0);  // no size: left out
    builder.SetDirectory(kImportAddressTableDirectory, 0, 0x10);  // no address: left out
    builder.SetDirectory(kSecurityDirectory, 0x1000, 0x800);        // a file offset: never cut out of code
    const auto file = builder.Build();
    const auto directories = BuildDirectoryList(*PeImage::Parse(ByteView(file), Layout::File));
    ASSERT_EQ(directories.size(), 2u);
    EXPECT_EQ(directories[0].address, 0x2000u);
    EXPECT_EQ(directories[1].address, 0x3000u);
}

}  // namespace
}  // namespace corvalent::pe
