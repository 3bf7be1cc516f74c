/*
 * Checks how export lists are read from PE files, shared between modules, kept within bounds and
 * used to resolve a name or ordinal to an address. Real Wine files serve for the ordinary cases,
 * while files put together here byte by byte bring in overlong names, repeated names and
 * overlapping sections. Loading goes from a module's path to the file's content and its CRC, and
 * from there to a list in the database that modules with equal content share. Resolving starts
 * from a parsed image and turns to the module list when the export is a forwarder.
 */
#include "discovery/exports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/pe_builder.h"
#include "support/recording_log_sink.h"
#include "support/simulated_system.h"
#include "support/wine_pe_files.h"

namespace corvalent {
namespace {

// The two kernel32 files share a name but differ in content, one being 32-bit and the other
// 64-bit, which lets tests tell look-up by content from look-up by name.
class ExportDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        AttachLogSink(&log_);
        system_.AddHostFile("C:\\windows\\system32\\kernel32.dll", testing::WinePeFile(false, "kernel32.dll"));
        system_.AddHostFile("C:\\windows\\system32\\ntdll.dll", testing::WinePeFile(false, "ntdll.dll"));
        system_.AddHostFile("C:\\other\\kernel32.dll", testing::WinePeFile(true, "kernel32.dll"));
    }
    // The sink is a member of the fixture, so it must be detached before the fixture is destroyed.
    void TearDown() override { AttachLogSink(nullptr); }

    // The module stands alone in no list, and starts without exports, so the first LoadExports
    // call on it has to do the work.
    std::unique_ptr<TModule> Module(const std::string& name, const std::string& path, std::uint64_t base = 0) {
        auto module = std::make_unique<TModule>();
        module->Name = name;
        module->Path = path;
        module->Base = base;
        return module;
    }

    testing::RecordingLogSink log_;
    testing::SimulatedSystem system_;
    TModuleDatabase database_;
};

TEST_F(ExportDatabaseTest, OneListPerFileContentSharedByEveryModuleOfThatFile) {
    auto first = Module("kernel32.dll", "C:\\windows\\system32\\kernel32.dll");
    auto second = Module("KERNEL32.DLL", "c:\\WINDOWS\\system32\\kernel32.dll");
    auto otherVersion = Module("kernel32.dll", "C:\\other\\kernel32.dll");

    database_.LoadExports(*first, system_);
    ASSERT_NE(first->Exports, nullptr);
    EXPECT_NE(first->Crc, 0u);
    EXPECT_TRUE(first->Exports->Loaded);
    const auto linesAfterFirst = log_.Texts();
    ASSERT_EQ(linesAfterFirst.size(), 2u);
    EXPECT_NE(linesAfterFirst[0].find(std::to_string(first->Exports->Count()) + " Symbols found for \"kernel32.dll\""),
              std::string::npos);
    EXPECT_NE(linesAfterFirst[1].find(Format("Adding Module-Symbols (kernel32.dll)[CRC:%.8x] to global database",
                                             first->Crc)),
              std::string::npos);

    // Name and path differ from the first module's in case alone, and the file content is the
    // same, so the CRC leads to the list already there.
    database_.LoadExports(*second, system_);
    EXPECT_EQ(second->Exports, first->Exports);
    EXPECT_EQ(log_.Lines().size(), 2u);  // nothing new logged
    EXPECT_EQ(database_.Count(), 1u);

    // The count is taken after the second module has its list, so the next call must return before
    // it touches the file.
    const int readsBefore = system_.fileReads;
    database_.LoadExports(*second, system_);  // has a list already: the file is not read again
    EXPECT_EQ(system_.fileReads, readsBefore);

    database_.LoadExports(*otherVersion, system_);
    EXPECT_NE(otherVersion->Exports, first->Exports);
    EXPECT_EQ(database_.Count(), 2u);
}

TEST_F(ExportDatabaseTest, ExportsAreListedInNameOrderWithForwardersUnderTheirText) {
    auto kernel32 = Module("kernel32.dll", "C:\\windows\\system32\\kernel32.dll");
    database_.LoadExports(*kernel32, system_);
    const TExportList& exports = *kernel32->Exports;
    ASSERT_GT(exports.Count(), 1000u);
    const TExport* sleep = nullptr;
    const TExport* forwarded = nullptr;
    for (const TExport& entry : exports) {
        if (entry.Name == "Sleep") sleep = &entry;
        if (entry.Name == "NTDLL.RtlAcquireSRWLockExclusive") forwarded = &entry;
    }
    ASSERT_NE(sleep, nullptr);
    EXPECT_NE(sleep->Rva, 0u);
    EXPECT_EQ(exports.FindByRva(sleep->Rva), sleep);
    ASSERT_NE(forwarded, nullptr);
    EXPECT_TRUE(forwarded->Forwarded);
    EXPECT_EQ(forwarded->Rva, 0u);
    // Forwarders carry the RVA 0, so a look-up of 0 has to come back empty rather than with the
    // first of them.
    EXPECT_EQ(exports.FindByRva(0), nullptr);
    for (std::size_t i = 1; i < exports.Count(); ++i) {
        // A forwarder is listed under the text it points to, such as
        // "NTDLL.RtlAcquireSRWLockExclusive", but keeps the place of its own name. Pairs that
        // include one say nothing about the order and are skipped.
        if (exports.Items(i).Forwarded || exports.Items(i - 1).Forwarded) continue;
        ASSERT_LT(exports.Items(i - 1).Name, exports.Items(i).Name);
    }
}

TEST_F(ExportDatabaseTest, FilesWithoutUsableExportsOrContent) {
    // An empty file has CRC 0 and gets no list; a missing file is not even read.
    system_.AddFile("C:\\empty.dll", {});
    auto empty = Module("empty.dll", "C:\\empty.dll");
    database_.LoadExports(*empty, system_);
    EXPECT_EQ(empty->Exports, nullptr);
    EXPECT_EQ(empty->Crc, 0u);
    auto missing = Module("missing.dll", "C:\\missing.dll");
    database_.LoadExports(*missing, system_);
    EXPECT_EQ(missing->Exports, nullptr);
    EXPECT_EQ(FileCrc32("C:\\missing.dll", system_), 0u);
    EXPECT_TRUE(log_.Lines().empty());

    // A file that is no image still enters the database, with an empty list and no count line.
    system_.AddFile("C:\\text.dll", {'h', 'e', 'l', 'l', 'o'});
    auto text = Module("text.dll", "C:\\text.dll");
    database_.LoadExports(*text, system_);
    ASSERT_NE(text->Exports, nullptr);
    EXPECT_EQ(text->Exports->Count(), 0u);
    EXPECT_FALSE(text->Exports->Loaded);
    // The one line is the entry into the database; the line with the symbol count, which a usable
    // list logs first, is absent.
    ASSERT_EQ(log_.Lines().size(), 1u);
    EXPECT_NE(log_.Lines()[0].text.find("Adding Module-Symbols (text.dll)"), std::string::npos);
}

TEST_F(ExportDatabaseTest, AnOverlongNameIsCutAndTheWalkGoesOn) {
    // A C++ name mangled by MinGW may run past the 4,096 characters a name is kept to.
    const std::size_t limit = pe::ExportTable::kMaxNameLength;
    testing::PeBuilder builder(false);
    builder.AddSection(".text", std::vector<std::uint8_t>(0x1000, 0xC3), 0x60000020);
    // Taken right before the section is added, since the export data holds RVAs computed from the
    // section's own address. The builder fills in the size through the last argument, so the
    // directory can be set only afterwards.
    const std::uint32_t edata = builder.NextRva();
    std::uint32_t size = 0;
    builder.AddSection(".edata",
                       testing::BuildExportSection(edata, 1,
                                                   {{"Alpha", 0x1100, {}},
                                                    {std::string(limit, 'x'), 0x1200, {}},
                                                    {std::string(limit + 904, 'y'), 0x1300, {}},
                                                    {"Omega", 0x1400, {}}},
                                                   size),
                       0x40000040);
    builder.SetDirectory(pe::kExportDirectory, edata, size);
    const auto file = builder.Build();

    TExportList exports;
    ASSERT_TRUE(ReadExports(exports, "mangled.dll", file));
    EXPECT_TRUE(exports.Loaded);
    ASSERT_EQ(exports.Count(), 4u);
    EXPECT_EQ(exports.Items(1).Name, std::string(limit, 'x'));
    EXPECT_EQ(exports.Items(2).Name, std::string(limit, 'y'));
    EXPECT_EQ(exports.Items(2).Rva, 0x1300u);
    // Omega comes last in the table, so finding it shows that the reader got past the cut name.
    // The name just before it had 5,000 characters and keeps 4,096, while the one of exactly 4,096
    // stays whole.
    EXPECT_EQ(exports.Items(3).Name, "Omega");
    EXPECT_NE(log_.Texts().back().find("4 Symbols found for \"mangled.dll\""), std::string::npos);

    // The look-ups by name walk past it too, with and without the name index.
    const auto image = pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File);
    ASSERT_TRUE(image);
    EXPECT_EQ(FindExportAddress(*image, ExportKey::ByName("Omega")), 0x1400u);
    auto table = pe::ExportTable::Read(*image);
    ASSERT_TRUE(table);
    table->IndexNames();
    EXPECT_EQ(table->FunctionIndexOfName("Omega"), 3u);
}

// An export section whose name table points `names` times at one text, and
// whose every name leads to the one function 0x1100.
std::vector<std::uint8_t> RepeatedNameFile(std::uint32_t names, const std::string& text) {
    testing::PeBuilder builder(false);
    const std::uint32_t edata = builder.NextRva();
    const std::uint32_t nameTable = 0x30;
    // The parts follow each other: the directory, one function cell at 0x28, the name table at
    // 0x30, the ordinals, then the text. With 100 names the ordinals start at 0x30 + 400 = 0x1C0
    // and the text at 0x1C0 + 200 = 0x288. The ordinal cells stay 0, which is the index of the one
    // function.
    const std::uint32_t ordinals = nameTable + names * 4;
    const std::uint32_t textAt = ordinals + names * 2;
    std::vector<std::uint8_t> section(textAt, 0);
    section.insert(section.end(), text.begin(), text.end());
    section.push_back(0);
    pe::ExportDirectory directory{};
    directory.Base = 1;
    directory.NumberOfFunctions = 1;
    directory.NumberOfNames = names;
    directory.AddressOfFunctions = edata + 0x28;
    directory.AddressOfNames = edata + nameTable;
    directory.AddressOfNameOrdinals = edata + ordinals;
    testing::PeBuilder::Put(section, 0, directory);
    testing::PeBuilder::Put<std::uint32_t>(section, 0x28, 0x1100);
    for (std::uint32_t i = 0; i < names; ++i) testing::PeBuilder::Put<std::uint32_t>(section, nameTable + i * 4, edata + textAt);
    builder.AddSection(".edata", section, 0x40000040);
    // The size covers the directory alone. An RVA inside the directory's range counts as a
    // forwarder, so a larger size could turn the function at 0x1100 into one.
    builder.SetDirectory(pe::kExportDirectory, edata, 0x28);
    return builder.Build();
}

// 95 sections alias one 64 KB stretch of the file that holds nothing but the
// name and ordinal tables: each cell 0x00002040, the RVA of the name
// "Aliased" and, read as two ordinal cells, the function indices 0x2040 and 0.
std::vector<std::uint8_t> AliasedTablesFile() {
    constexpr std::uint32_t kAliases = 95;
    constexpr std::uint32_t kStretch = 0x10000;
    testing::PeBuilder builder(false);
    // Leaves room for the 96 section headers, of which most are written after the build, and puts
    // the first section at 0x2000.
    builder.ReserveHeaders(0x2000);
    std::vector<std::uint8_t> edata(0x100, 0);
    pe::ExportDirectory directory{};
    directory.Base = 1;
    // One more than the largest index found in the ordinal cells, so 0x2040 is still a valid
    // function.
    directory.NumberOfFunctions = 0x2041;
    // The aliases together span 95 * 0x10000 bytes, which at four bytes a cell makes 1,556,480
    // names from 64 KB of file.
    directory.NumberOfNames = kAliases * kStretch / 4;
    directory.AddressOfFunctions = 0x3000;  // the tables' cells read as function RVAs: 0x2040
    directory.AddressOfNames = 0x3000;
    directory.AddressOfNameOrdinals = 0x3000;
    testing::PeBuilder::Put(edata, 0, directory);
    const std::string name = "Aliased";
    // Offset 0x40 in a section at 0x2000 gives the RVA 0x2040 that the cells hold. The zeros
    // around it end the name.
    std::copy(name.begin(), name.end(), edata.begin() + 0x40);
    builder.AddSection(".edata", edata, 0x40000040);  // at 0x2000
    std::vector<std::uint8_t> tables(kStretch);
    for (std::uint32_t i = 0; i < kStretch; i += 4) testing::PeBuilder::Put<std::uint32_t>(tables, i, 0x2040);
    builder.AddSection(".tables", tables, 0x40000040);  // at 0x3000
    builder.SetDirectory(pe::kExportDirectory, 0x2000, sizeof(pe::ExportDirectory));
    auto file = builder.Build();

    // The section table begins right after the optional header. Entry 0 is .edata and entry 1 is
    // .tables, which serves as the pattern for the aliases.
    const std::uint32_t table = testing::PeBuilder::kNtOffset + pe::kNtHeadersPrefixSize + sizeof(pe::OptionalHeader32);
    pe::SectionHeader alias{};
    std::memcpy(&alias, file.data() + table + sizeof(pe::SectionHeader), sizeof alias);
    for (std::uint32_t i = 1; i < kAliases; ++i) {
        // Just the address changes; the place in the file stays that of the pattern. The aliases
        // follow one another without a gap, so the tables read as one unbroken range from 0x3000
        // on.
        alias.VirtualAddress = 0x3000 + i * kStretch;
        testing::PeBuilder::Put(file, table + (1 + i) * sizeof(pe::SectionHeader), alias);
    }
    // The section count of the file header sits six bytes into the NT headers, after the signature
    // and the machine type. Without the new count of 96 the added headers would be ignored.
    testing::PeBuilder::Put<std::uint16_t>(file, testing::PeBuilder::kNtOffset + 6, 1 + kAliases);
    return file;
}

TEST_F(ExportDatabaseTest, AListKeepsNoMoreNamesThanAFewTimesItsFileCouldHold) {
    const struct {
        std::string name;
        std::vector<std::uint8_t> file;
        std::uint32_t names;
    } cases[] = {
        {"20,000 name cells aimed at one text of 4,096 characters", RepeatedNameFile(20000, std::string(4096, 'N')),
         20000},
        {"95 sections aliasing one stretch of name cells", AliasedTablesFile(), 95 * 0x10000 / 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Reset();
        TExportList exports;
        ASSERT_TRUE(ReadExports(exports, "crafted.dll", c.file));
        // A cut list is still a success with entries to use; Loaded is what tells it from a whole
        // one.
        EXPECT_FALSE(exports.Loaded);
        ASSERT_GT(exports.Count(), 0u);
        std::uint64_t kept = 0;
        for (const TExport& entry : exports) kept += entry.Name.size() + 64;
        // The bound grows with the file, at eight times its size plus 1 MB, with a name counted as
        // its length plus 64. In the first case a name counts 4,160, so 20,000 of them would come
        // to over 83 million, while the file of about 125 KB allows some 2 million, or roughly 490
        // names.
        EXPECT_LE(kept, 8 * c.file.size() + 0x100000);
        ASSERT_EQ(log_.Lines().size(), 1u);
        EXPECT_EQ(log_.Lines()[0].color, LogColor::Red);
        EXPECT_NE(log_.Lines()[0].text.find(Format("Export list of \"crafted.dll\" cut at %d of %d names: they outgrow "
                                                   "a file of %d bytes",
                                                   exports.Count(), c.names, c.file.size())),
                  std::string::npos);
    }

    // Below the bound a list is whole, however often its names repeat.
    TExportList few;
    // 100 names at 4,160 come to 416,000, which is below the fixed 1 MB alone, so the file's size
    // does not matter here.
    ASSERT_TRUE(ReadExports(few, "few.dll", RepeatedNameFile(100, std::string(4096, 'N'))));
    EXPECT_TRUE(few.Loaded);
    EXPECT_EQ(few.Count(), 100u);
}

TEST(ResolveExportRva, FollowsOneForwarderThroughTheTargetsModules) {
    // exporter.dll: Direct at 0x1100, Forward -> target.Wanted, ByOrdinal -> target.#3, Missing -> absent.Thing
    testing::PeBuilder exporter(false);
    const std::uint32_t edata = exporter.NextRva();
    std::uint32_t size = 0;
    exporter.AddSection(".edata",
                        testing::BuildExportSection(edata, 1,
                                                    {{"ByOrdinal", 0, "target.#3"},
                                                     {"Direct", 0x1100, {}},
                                                     {"Forward", 0, "target.Wanted"},
                                                     {"Missing", 0, "absent.Thing"}},
                                                    size),
                        0x40000040);
    exporter.SetDirectory(pe::kExportDirectory, edata, size);
    const auto exporterFile = exporter.Build();
    const auto exporterImage = pe::PeImage::Parse(pe::ByteView(exporterFile), pe::Layout::File);
    ASSERT_TRUE(exporterImage);

    testing::PeBuilder target(false);
    const std::uint32_t targetEdata = target.NextRva();
    target.AddSection(".edata",
                      testing::BuildExportSection(targetEdata, 1, {{"Other", 0x2000, {}}, {"Wanted", 0x2500, {}}, {"", 0x2700, {}}},
                                                  size),
                      0x40000040);
    target.SetDirectory(pe::kExportDirectory, targetEdata, size);
    const auto targetFile = target.Build();

    TModList modules;
    auto& exporterModule = modules.Add(std::make_unique<TModule>());
    exporterModule.Name = "exporter.dll";
    exporterModule.Path = "C:\\x\\exporter.dll";
    exporterModule.Base = 0x10000000;
    TExportList targetExports;
    ReadExports(targetExports, "target.dll", targetFile);
    auto& targetModule = modules.Add(std::make_unique<TModule>());
    targetModule.Name = "target.dll";
    targetModule.Path = "C:\\x\\target.dll";
    targetModule.Base = 0x20000000;
    // ResolveExportRva is given no system to read files with, so the target's list has to be in
    // place before the call. The module does not own it.
    targetModule.Exports = &targetExports;

    EXPECT_EQ(ResolveExportRva(*exporterImage, ExportKey::ByName("Direct"), modules, exporterModule), 0x1100u);
    EXPECT_EQ(FindExportAddress(*exporterImage, ExportKey::ByName("Direct")), 0x1100u);
    EXPECT_EQ(FindExportAddress(*exporterImage, ExportKey::ByName("Forward")), 0u);  // not followed here
    // The result is relative to the exporter even though the function lives in the target:
    // 0x10002500 added to the exporter's base 0x10000000 gives 0x20002500, the address of Wanted
    // in target.dll.
    EXPECT_EQ(ResolveExportRva(*exporterImage, ExportKey::ByName("Forward"), modules, exporterModule),
              0x2500u + 0x20000000u - 0x10000000u);
    EXPECT_EQ(ResolveExportRva(*exporterImage, ExportKey::ByName("Missing"), modules, exporterModule), 0u);
    EXPECT_EQ(ResolveExportRva(*exporterImage, ExportKey::ByName("Absent"), modules, exporterModule), 0u);
    // Ordinals count from the base of 1 in table order, so 2 is Direct. The exporter has four
    // functions: 0 lies below the base and 5 past the end, and both give 0.
    EXPECT_EQ(ResolveExportRva(*exporterImage, ExportKey::ByOrdinal(2), modules, exporterModule), 0x1100u);
    EXPECT_EQ(ResolveExportRva(*exporterImage, ExportKey::ByOrdinal(0), modules, exporterModule), 0u);
    EXPECT_EQ(ResolveExportRva(*exporterImage, ExportKey::ByOrdinal(5), modules, exporterModule), 0u);
    // target.#3 is exported by ordinal only, so the export list (names only) cannot resolve it.
    EXPECT_EQ(ResolveExportRva(*exporterImage, ExportKey::ByOrdinal(1), modules, exporterModule), 0u);
}

}  // namespace
}  // namespace corvalent
