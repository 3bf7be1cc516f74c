/*
 * Checks that PE headers, sections, exports and imports are read correctly, using Wine's DLLs as
 * real input and small built files where the right offsets are known beforehand. The usual path is
 * bytes to PeImage::Parse, which yields an image in file or image layout, and from there to the
 * export and import readers. LayOutAsImage turns a file into its loaded form, so the same
 * questions can be put to both layouts and the answers compared. The tests share no state; the
 * built files are patched after Build, since the patches overwrite fields the builder has filled
 * in.
 */
#include "pe/pe_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <utility>

#include "pe/export_table.h"
#include "pe/image_layout.h"
#include "pe/import_table.h"
#include "support/pe_builder.h"
#include "support/simulated_system.h"
#include "support/wine_pe_files.h"

namespace corvalent::pe {
namespace {

using testing::ReadHostFile;

TEST(PeImage, ParsesEveryWineDllOfBothKinds) {
    for (const bool is64 : {false, true}) {
        int parsed = 0;
        for (const std::string& path : testing::AllWineDlls(is64)) {
            // The first 64 KB have to be enough: parsing may not depend on section data that lies
            // beyond the bytes it was given.
            const auto headers = testing::ReadHostFileStart(path, 0x10000);
            const auto image = PeImage::Parse(ByteView(headers), Layout::File);
            ASSERT_TRUE(image.has_value()) << path;
            EXPECT_EQ(image->Is64(), is64) << path;
            EXPECT_FALSE(image->Sections().empty()) << path;
            EXPECT_NE(image->SizeOfImage(), 0u) << path;
            ++parsed;
        }
        // Without a lower bound, an empty or nearly empty list of DLLs would let the loop pass
        // with nothing checked.
        EXPECT_GT(parsed, 300) << "is64 " << is64;
    }
}

TEST(PeImage, ImageLayoutPutsEverySectionAtItsVirtualAddress) {
    for (const bool is64 : {false, true}) {
        for (const std::string& name : testing::CommonWineDlls()) {
            SCOPED_TRACE(name + (is64 ? " (64)" : " (32)"));
            const auto file = ReadHostFile(testing::WinePeFile(is64, name));
            const auto fileImage = PeImage::Parse(ByteView(file), Layout::File);
            ASSERT_TRUE(fileImage);
            const auto laidOut = LayOutAsImage(ByteView(file));
            ASSERT_TRUE(laidOut);
            // The buffer is made of whole pages, so it may be larger than SizeOfImage but not
            // smaller.
            EXPECT_EQ(laidOut->size() % kPageSize, 0u);
            EXPECT_GE(laidOut->size(), fileImage->SizeOfImage());
            const auto image = PeImage::Parse(ByteView(*laidOut), Layout::Image);
            ASSERT_TRUE(image);
            for (const SectionHeader& section : fileImage->Sections()) {
                // Raw data may be padded beyond VirtualSize, and a section may be larger in memory
                // than in the file. Just the smaller length exists in both layouts: with 0x400 raw
                // and 0x3A2 virtual bytes, 0x3A2 are compared. A section without raw data gives 0
                // and is skipped.
                const std::uint32_t length = std::min(section.SizeOfRawData, section.VirtualSize);
                if (length == 0) continue;
                const auto inFile = fileImage->AtRva(section.VirtualAddress, length);
                const auto inImage = image->AtRva(section.VirtualAddress, length);
                ASSERT_TRUE(inFile && inImage) << SectionName(section);
                EXPECT_EQ(std::memcmp(inFile->data(), inImage->data(), length), 0) << SectionName(section);
            }
            // Both layouts read the same exports and imports.
            const auto fileExports = ExportTable::Read(*fileImage);
            const auto imageExports = ExportTable::Read(*image);
            // A DLL without exports is accepted as long as both layouts agree on it.
            ASSERT_EQ(fileExports.has_value(), imageExports.has_value());
            if (fileExports) {
                ASSERT_EQ(fileExports->NumberOfNames(), imageExports->NumberOfNames());
                for (std::uint32_t i = 0; i < fileExports->NumberOfNames(); ++i)
                    ASSERT_EQ(fileExports->NameAt(i), imageExports->NameAt(i));
            }
            const auto fileImports = ReadImports(*fileImage);
            const auto imageImports = ReadImports(*image);
            // The sizes must match before the loop uses one index for both lists.
            ASSERT_EQ(fileImports.size(), imageImports.size());
            for (std::size_t i = 0; i < fileImports.size(); ++i) {
                EXPECT_EQ(fileImports[i].library, imageImports[i].library);
                EXPECT_EQ(fileImports[i].functions.size(), imageImports[i].functions.size());
            }
        }
    }
}

TEST(PeImage, ReadsImportsByNameAndOrdinal) {
    const auto file = ReadHostFile(testing::WinePeFile(false, "kernel32.dll"));
    const auto image = PeImage::Parse(ByteView(file), Layout::File);
    ASSERT_TRUE(image);
    const auto imports = ReadImports(*image);
    ASSERT_FALSE(imports.empty());
    // The position of the import in the list is not fixed, so the whole list is searched for one
    // known pair of library and function.
    bool sawNtdllName = false;
    for (const auto& module : imports) {
        EXPECT_FALSE(module.library.empty());
        for (const auto& function : module.functions)
            if (module.library == "ntdll.dll" && function.name == "LdrFindEntryForAddress") sawNtdllName = true;
    }
    EXPECT_TRUE(sawNtdllName);

    // Ordinal flag: bit 31 for PE32, bit 63 for PE32+.
    const ImportThunk byOrdinal32 = DecodeImportThunk(0x80000010, false);
    // In 0x80000010 bit 31 is the flag and the low 16 bits are the ordinal, 0x10.
    EXPECT_TRUE(byOrdinal32.byOrdinal);
    EXPECT_EQ(byOrdinal32.ordinal, 0x10);
    // The same value in a 64-bit thunk has bit 63 clear, so it counts as the RVA of a name.
    EXPECT_FALSE(DecodeImportThunk(0x80000010, true).byOrdinal);
    EXPECT_TRUE(DecodeImportThunk(0x8000000000000123ULL, true).byOrdinal);
    EXPECT_EQ(DecodeImportThunk(0x3456, false).hintNameRva, 0x3456u);
}

TEST(PeImage, ExportLookUpsByNameAndOrdinal) {
    testing::PeBuilder builder(false);
    // The RVA is taken before the section is added, because the export data holds RVAs that point
    // into itself and must be built for its final place.
    const std::uint32_t exportRva = builder.NextRva();
    std::uint32_t size = 0;
    // With ordinal base 5 the five entries have indexes 0 to 4 and ordinals 5 to 9. The third has
    // no name, and "Twice" appears at indexes 1 and 3. The call also sets the size that
    // SetDirectory needs below.
    const auto section = testing::BuildExportSection(exportRva, 5,
                                                     {{"Alpha", 0x1100, {}},
                                                      {"Twice", 0x1200, {}},
                                                      {"", 0x1300, {}},
                                                      {"Twice", 0x1400, {}},
                                                      {"Moved", 0, "NTDLL.RtlAllocateHeap"}},
                                                     size);
    builder.AddSection(".edata", section, 0x40000040);
    builder.SetDirectory(kExportDirectory, exportRva, size);
    const auto file = builder.Build();
    const auto image = PeImage::Parse(ByteView(file), Layout::File);
    ASSERT_TRUE(image);
    const auto table = ExportTable::Read(*image);
    ASSERT_TRUE(table);
    // The entry without a name still takes a function index, so there are five functions but four
    // names.
    EXPECT_EQ(table->NumberOfNames(), 4u);
    EXPECT_EQ(table->FunctionIndexOfName("Twice"), 3u);  // the last occurrence wins
    EXPECT_EQ(table->FunctionIndexOfName("twice"), std::nullopt);
    // Ordinal 7 minus base 5 is index 2, the entry without a name.
    EXPECT_EQ(table->FunctionIndexOfOrdinal(7), 2u);
    EXPECT_EQ(table->FunctionRvaAt(2), 0x1300u);
    EXPECT_EQ(table->FunctionRvaAt(5), std::nullopt);  // index equal to NumberOfFunctions
    // Ordinal 4 lies below the base; a plain unsigned subtraction would wrap to 0xFFFFFFFF instead
    // of failing.
    EXPECT_EQ(table->FunctionIndexOfOrdinal(4), std::nullopt);
    const auto forwarderRva = table->FunctionRvaAt(4);
    ASSERT_TRUE(forwarderRva);
    // An RVA inside the export directory's own range marks a forwarder, so this also depends on
    // the directory size set above.
    EXPECT_TRUE(table->IsForwarder(*forwarderRva));
    EXPECT_EQ(table->ForwarderText(*forwarderRva), "NTDLL.RtlAllocateHeap");
    const auto split = SplitForwarder("NTDLL.RtlAllocateHeap");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->library, "NTDLL");
    EXPECT_EQ(split->function, "RtlAllocateHeap");
    EXPECT_FALSE(SplitForwarder("NoDot"));
}

TEST(PeImage, DirectoriesFromNumberOfRvaAndSizesOnReadAsEmpty) {
    for (const bool is64 : {false, true}) {
        testing::PeBuilder builder(is64);
        builder.AddSection(".text", std::vector<std::uint8_t>(0x100, 0x90), 0x60000020);
        builder.SetDirectory(kExportDirectory, 0x1000, 0x28);
        builder.SetDirectory(kBaseRelocationDirectory, 0x1040, 0x0C);
        // The count of directories lies 92 bytes into a PE32 optional header and 108 bytes into a
        // PE32+ one, where several fields are wider.
        const std::uint32_t countField = testing::PeBuilder::kNtOffset + kNtHeadersPrefixSize + (is64 ? 108 : 92);
        // The export directory has index 0 and the relocations index 5, so counts 0 and 1 lie on
        // either side of the first, 5 and 6 on either side of the second. The largest count goes
        // far beyond the 16 entries a header holds and must not spoil the two that exist.
        for (const std::uint32_t count : {0u, 1u, 5u, 6u, 16u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(std::to_string(count) + (is64 ? " (64)" : " (32)"));
            auto file = builder.Build();
            testing::PeBuilder::Put<std::uint32_t>(file, countField, count);
            const auto image = PeImage::Parse(ByteView(file), Layout::File);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->Directory(kExportDirectory).VirtualAddress, count > 0 ? 0x1000u : 0u);
            EXPECT_EQ(image->Directory(kBaseRelocationDirectory).VirtualAddress, count > 5 ? 0x1040u : 0u);
            EXPECT_EQ(image->Directory(kBaseRelocationDirectory).Size, count > 5 ? 0x0Cu : 0u);
        }
    }
}

// A file whose section table the test writes entry by entry over 64 KB of
// bytes that each hold the low byte of their offset.
std::vector<std::uint8_t> FileWithSections(const std::vector<SectionHeader>& sections) {
    testing::PeBuilder builder(false);
    // The builder is given no sections, so room for the table has to be reserved: 95 entries of 40
    // bytes take 0xED8 bytes.
    builder.ReserveHeaders(0x2000);
    auto file = builder.Build();
    file.resize(0x10000);
    // Filling starts at 0x2000 to leave the headers and the space for the table untouched.
    for (std::size_t i = 0x2000; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i);
    const std::uint32_t table = testing::PeBuilder::kNtOffset + kNtHeadersPrefixSize + sizeof(OptionalHeader32);
    // The builder wrote a count for its own sections, so the count must be patched or the entries
    // written below would not be seen.
    testing::PeBuilder::Put<std::uint16_t>(file, testing::PeBuilder::kNtOffset + 6,
                                           static_cast<std::uint16_t>(sections.size()));
    for (std::size_t i = 0; i < sections.size(); ++i)
        testing::PeBuilder::Put(file, table + i * sizeof(SectionHeader), sections[i]);
    return file;
}

// Virtual and raw size are equal, so the whole range of the section is backed by file bytes. A
// size of 0 gives an entry without raw data.
SectionHeader Raw(std::uint32_t rva, std::uint32_t size, std::uint32_t offset) {
    SectionHeader section{};
    section.VirtualAddress = rva;
    section.VirtualSize = size;
    section.SizeOfRawData = size;
    section.PointerToRawData = offset;
    return section;
}

TEST(PeImage, AnRvaIsReadFromTheFirstSectionWhoseRawDataHoldsIt) {
    // Each pair holds an RVA and the offset expected for it, or nothing if no section covers it.
    // In the overlapping case 0x3000 lies in both entries and the first gives 0x4000 + 0x1000 =
    // 0x5000, while 0x4000 is just past the first, so the second gives 0x8000 + 0x1000 = 0x9000.
    const struct {
        std::string name;
        std::vector<SectionHeader> sections;
        std::vector<std::pair<std::uint32_t, std::optional<std::uint64_t>>> rvaToOffset;
    } cases[] = {
        {"side by side",
         {Raw(0x2000, 0x1000, 0x4000), Raw(0x3000, 0x800, 0x6000)},
         {{0x2000, 0x4000}, {0x2FFF, 0x4FFF}, {0x3000, 0x6000}, {0x37FF, 0x67FF}, {0x3800, std::nullopt}}},
        {"in any order of the table",
         {Raw(0x5000, 0x1000, 0x8000), Raw(0x2000, 0x1000, 0x4000)},
         {{0x2010, 0x4010}, {0x5010, 0x8010}, {0x4000, std::nullopt}}},
        {"overlapping: the earlier entry wins",
         {Raw(0x2000, 0x2000, 0x4000), Raw(0x3000, 0x2000, 0x8000)},
         {{0x3000, 0x5000}, {0x3FFF, 0x5FFF}, {0x4000, 0x9000}}},
        {"a later entry fills the gaps between earlier ones",
         {Raw(0x3000, 0x1000, 0x4000), Raw(0x6000, 0x1000, 0x5000), Raw(0x2000, 0x8000, 0x8000)},
         {{0x2000, 0x8000}, {0x3000, 0x4000}, {0x4000, 0xA000}, {0x6800, 0x5800}, {0x7000, 0xD000},
          {0x9FFF, 0xFFFF}, {0xA000, std::nullopt}}},
        {"entries without raw data are passed over",
         {Raw(0x2000, 0, 0x4000), Raw(0x2000, 0x100, 0x6000)},
         {{0x2000, 0x6000}}},
        {"ninety-five entries aliasing one stretch of the file",
         [] {
             std::vector<SectionHeader> aliases;
             // The last alias starts at 0x60000 and ends before 0x61000, so its lookup shows that
             // the final entry is still reached, and the next RVA finds nothing.
             for (std::uint32_t i = 0; i < 95; ++i) aliases.push_back(Raw(0x2000 + i * 0x1000, 0x1000, 0x4000));
             return aliases;
         }(),
         {{0x2004, 0x4004}, {0x2000 + 94 * 0x1000 + 4, 0x4004}, {0x2000 + 95 * 0x1000, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = FileWithSections(c.sections);
        const auto image = PeImage::Parse(ByteView(file), Layout::File);
        ASSERT_TRUE(image);
        // Overlapping, empty and aliasing entries must be kept, since the expected offsets depend
        // on their order in the table.
        ASSERT_EQ(image->Sections().size(), c.sections.size());
        for (const auto& [rva, offset] : c.rvaToOffset) EXPECT_EQ(image->RvaToOffset(rva), offset) << std::hex << rva;
    }
}

TEST(PeImage, SectionTablesOfMoreThan96EntriesAreRead) {
    // 120 sections, the export directory in the last one.
    testing::PeBuilder builder(false);
    // 120 entries of 40 bytes take 0x12C0 bytes of header space.
    builder.ReserveHeaders(0x2000);
    for (int i = 0; i < 119; ++i) builder.AddSection(".d" + std::to_string(i), {1, 2, 3, 4}, 0x40000040);
    // As the export section is added last, a reader that stopped early in the table could not find
    // the export data.
    const std::uint32_t edata = builder.NextRva();
    std::uint32_t size = 0;
    builder.AddSection(".edata", testing::BuildExportSection(edata, 1, {{"Last", 0x1000, {}}}, size), 0x40000040);
    builder.SetDirectory(kExportDirectory, edata, size);
    auto file = builder.Build();

    const auto image = PeImage::Parse(ByteView(file), Layout::File);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->Sections().size(), 120u);
    const auto table = ExportTable::Read(*image);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->NameAt(0), "Last");
    const auto laidOut = LayOutAsImage(ByteView(file));
    ASSERT_TRUE(laidOut);
    EXPECT_EQ(ExportTable::Read(*PeImage::Parse(ByteView(*laidOut), Layout::Image))->NameAt(0), "Last");

    // A count beyond the table's bytes: the entries the file holds, the real ones first.
    testing::PeBuilder::Put<std::uint16_t>(file, testing::PeBuilder::kNtOffset + 6, 0xFFFF);
    // 65535 entries would take 2,621,400 bytes, far more than the file has.
    const auto stretched = PeImage::Parse(ByteView(file), Layout::File);
    ASSERT_TRUE(stretched);
    // Bytes behind the 120 real entries may be read as entries too, so the count is checked
    // against a range: no fewer than the real ones, no more than the file could hold.
    EXPECT_GE(stretched->Sections().size(), 120u);
    EXPECT_LE(stretched->Sections().size() * sizeof(SectionHeader), file.size());
    // The real entries come first and an earlier entry wins, so whatever is read after them does
    // not change where the export data is found.
    EXPECT_EQ(ExportTable::Read(*stretched)->NameAt(0), "Last");
}

}  // namespace
}  // namespace corvalent::pe
