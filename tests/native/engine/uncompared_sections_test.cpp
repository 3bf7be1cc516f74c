// A scan copies out of the target only what its scanners compare: resources,
// debug information and the relocation directory stay behind, unless a
// section of them holds something a scanner reads.
#include "engine/uncompared_sections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pe/image_layout.h"
#include "pe/pe_format.h"
#include "support/pe_builder.h"

namespace corvalent {
namespace {

using testing::PeBuilder;

constexpr std::uint32_t kReadOnly = 0x40000040;  // initialised data, readable
constexpr std::uint32_t kDiscardable = kReadOnly | pe::kSectionDiscardable;
constexpr std::uint32_t kCode = pe::kSectionCode | pe::kSectionExecute | 0x40000000;
constexpr std::uint32_t kPage = 0x1000;

// What a section of the given kind holds besides its bytes.
enum class Holds {
    Nothing,
    RelocatedSlot,
    ImportAddressTable,
    ImportedLibraryName,
    ImportAddressTablePastTheDirectorysSize,  // the walk goes on to the empty descriptor
    WhatFollowsTheEmptyDescriptor,           // MinGW's directory size takes in the names after it
    ExportDirectory,
    LoadConfig
};

struct Case {
    const char* what;
    std::uint32_t characteristics;
    bool resources;  // the resource directory starts in it
    Holds holds;
    bool leftOut;
};

// An image of .text, .rdata (import descriptor), the section under test and
// .reloc, laid out as mapped; the offsets left uncompared.
std::vector<OffsetRange> UncomparedOf(const Case& c, std::uint32_t& testedRva, std::uint32_t& relocRva) {
    PeBuilder builder(false);
    builder.AddSection(".text", std::vector<std::uint8_t>(0x200, 0xC3), kCode);
    const std::uint32_t rdata = builder.AddSection(".rdata", std::vector<std::uint8_t>(0x100, 0), kReadOnly);
    testedRva = builder.AddSection("tested", std::vector<std::uint8_t>(0x2100, 0), c.characteristics);
    std::vector<std::uint8_t> relocs(16, 0);
    PeBuilder::Put<std::uint32_t>(relocs, 0, c.holds == Holds::RelocatedSlot ? testedRva + kPage : rdata);
    PeBuilder::Put<std::uint32_t>(relocs, 4, 12);
    PeBuilder::Put<std::uint16_t>(relocs, 8, 0x3010);
    relocRva = builder.AddSection(".reloc", relocs, kDiscardable);
    builder.SetDirectory(pe::kBaseRelocationDirectory, relocRva, 12);
    builder.SetDirectory(pe::kDebugDirectory, testedRva, 0x1C);
    if (c.resources) builder.SetDirectory(pe::kResourceDirectory, testedRva, 0x2100);
    switch (c.holds) {
    case Holds::ExportDirectory: builder.SetDirectory(pe::kExportDirectory, testedRva + 0x2000, 0x28); break;
    case Holds::LoadConfig: builder.SetDirectory(pe::kLoadConfigDirectory, testedRva + 0x800, 0x40); break;
    case Holds::ImportAddressTable:
    case Holds::ImportedLibraryName: builder.SetDirectory(pe::kImportDirectory, rdata, 40); break;
    case Holds::ImportAddressTablePastTheDirectorysSize: builder.SetDirectory(pe::kImportDirectory, rdata, 20); break;
    case Holds::WhatFollowsTheEmptyDescriptor: builder.SetDirectory(pe::kImportDirectory, rdata, 0x100); break;
    default: break;
    }
    std::vector<std::uint8_t> file = builder.Build();
    // Descriptors (Name at +12, FirstThunk at +16) whose other fields point into .rdata.
    const auto putDescriptor = [&](std::uint32_t at, std::uint32_t name, std::uint32_t firstThunk) {
        PeBuilder::Put<std::uint32_t>(file, at + 12, name);
        PeBuilder::Put<std::uint32_t>(file, at + 16, firstThunk);
    };
    const std::uint32_t inTested = testedRva + 0x1800;
    switch (c.holds) {
    case Holds::ImportAddressTable: putDescriptor(rdata, rdata + 0x80, inTested); break;
    case Holds::ImportedLibraryName: putDescriptor(rdata, inTested, rdata + 0x80); break;
    case Holds::ImportAddressTablePastTheDirectorysSize:
        putDescriptor(rdata, rdata + 0x80, rdata + 0x90);
        putDescriptor(rdata + 20, rdata + 0x80, inTested);
        break;
    case Holds::WhatFollowsTheEmptyDescriptor:
        putDescriptor(rdata, rdata + 0x80, rdata + 0x90);
        putDescriptor(rdata + 40, inTested, inTested);
        break;
    default: break;
    }
    const auto image = pe::LayOutAsImage(pe::ByteView(file));
    EXPECT_TRUE(image.has_value());
    if (!image) return {};
    const auto headers = pe::PeImage::Parse(pe::ByteView(*image), pe::Layout::Image);
    EXPECT_TRUE(headers.has_value());
    return headers ? UncomparedSections(*headers, pe::ByteView(*image)) : std::vector<OffsetRange>{};
}

TEST(UncomparedSectionsTest, BySectionKindAndWhatItHolds) {
    const std::vector<Case> cases = {
        {"resources", kReadOnly, true, Holds::Nothing, true},
        {"debug information", kDiscardable, false, Holds::Nothing, true},
        {"plain read-only data", kReadOnly, false, Holds::Nothing, false},
        {"writable resources (as MinGW links them)", kReadOnly | pe::kSectionWrite, true, Holds::Nothing, true},
        {"writable resources with a relocated slot", kReadOnly | pe::kSectionWrite, true, Holds::RelocatedSlot, false},
        {"plain writable data", kReadOnly | pe::kSectionWrite, false, Holds::Nothing, false},
        {"discardable code", kCode | pe::kSectionDiscardable, false, Holds::Nothing, false},
        {"resources with a relocated slot", kReadOnly, true, Holds::RelocatedSlot, false},
        {"debug information holding an import address table", kDiscardable, false, Holds::ImportAddressTable, false},
        {"debug information holding an imported library's name", kDiscardable, false, Holds::ImportedLibraryName, false},
        {"debug information holding the address table of a descriptor past the directory's size", kDiscardable, false,
         Holds::ImportAddressTablePastTheDirectorysSize, false},
        {"resources that bytes after the empty descriptor seem to point into", kReadOnly, true,
         Holds::WhatFollowsTheEmptyDescriptor, true},
        {"debug information holding the export directory", kDiscardable, false, Holds::ExportDirectory, false},
        {"debug information holding the load configuration", kDiscardable, false, Holds::LoadConfig, false},
    };
    for (const Case& c : cases) {
        std::uint32_t tested = 0;
        std::uint32_t reloc = 0;
        const std::vector<OffsetRange> left = UncomparedOf(c, tested, reloc);
        // .reloc is always left behind; the tested section's three pages with it when it is uncompared.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
        for (const OffsetRange& range : left) got.emplace_back(range.offset, range.size);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
        if (c.leftOut) expected.emplace_back(tested, 3 * kPage);
        expected.emplace_back(reloc, kPage);
        EXPECT_EQ(got, expected) << c.what;
    }
}

// Sections whose pages overlap another section's are read: what lies in
// the shared pages belongs to both.
TEST(UncomparedSectionsTest, SectionsSharingPagesAreRead) {
    PeBuilder builder(false);
    builder.AddSection(".text", std::vector<std::uint8_t>(0x200, 0xC3), kCode);
    const std::uint32_t first = builder.AddSection("debugA", std::vector<std::uint8_t>(0x2000, 0), kDiscardable);
    builder.AddSection("debugB", std::vector<std::uint8_t>(0x1000, 0), kDiscardable);
    const std::uint32_t alone = builder.AddSection("debugC", std::vector<std::uint8_t>(0x1000, 0), kDiscardable);
    std::vector<std::uint8_t> image = builder.Build();  // file offsets equal RVAs: already laid out
    // debugB is moved onto debugA's second page.
    const std::string name("debugB");
    const auto header = std::search(image.begin(), image.begin() + kPage, name.begin(), name.end());
    ASSERT_NE(header, image.begin() + kPage);
    PeBuilder::Put<std::uint32_t>(image, static_cast<std::size_t>(header - image.begin()) + 12, first + kPage);

    const auto headers = pe::PeImage::Parse(pe::ByteView(image), pe::Layout::Image);
    ASSERT_TRUE(headers.has_value());
    const std::vector<OffsetRange> left = UncomparedSections(*headers, pe::ByteView(image));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].offset, alone);
    EXPECT_EQ(left[0].size, kPage);
}

}  // namespace
}  // namespace corvalent
