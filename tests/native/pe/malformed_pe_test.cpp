// Truncated, corrupted and hostile PE files: every reader must stay inside
// the bytes it is given and end, with a neutral result (run under ASan/UBSan).
#include <gtest/gtest.h>

#include <random>

#include "core/log.h"
#include "discovery/exports.h"
#include "pe/code_ranges.h"
#include "pe/export_table.h"
#include "pe/image_layout.h"
#include "pe/import_table.h"
#include "pe/relocations.h"
#include "support/silent_log_sink.h"
#include "support/host_files.h"
#include "support/pe_builder.h"
#include "support/wine_pe_files.h"

namespace corvalent::pe {
namespace {


// Runs every reader over the bytes, in both layouts, and relocates what lays out.
void ReadEverything(const std::vector<std::uint8_t>& bytes) {
    // The same bytes are parsed once as a file on disk and once as a loaded image, so both ways of
    // turning an RVA into an offset meet the damaged values.
    for (const Layout layout : {Layout::File, Layout::Image}) {
        const auto image = PeImage::Parse(ByteView(bytes), layout);
        // A refused parse is a valid outcome for damaged input, and the results below are dropped
        // for the same reason: what counts is that each call returns.
        if (!image) continue;
        if (const auto table = ExportTable::Read(*image)) {
            // A damaged NumberOfNames can be as large as 0xFFFFFFFF. The cap keeps this loop
            // short; it does not protect the readers, which get the table as it stands.
            for (std::uint32_t i = 0; i < std::min<std::uint32_t>(table->NumberOfNames(), 5000); ++i) {
                table->NameAt(i);
                if (const auto index = table->FunctionIndexAt(i)) {
                    if (const auto rva = table->FunctionRvaAt(*index)) table->ForwarderText(*rva);
                }
            }
            // No cap applies here, so the lookup has to end by itself whatever the count of names
            // says.
            table->FunctionIndexOfName("GetTickCount");
        }
        ReadImports(*image);
        ReadBoundImports(*image);
        BuildDirectoryList(*image);
        for (const SectionHeader& section : image->Sections()) SplitSection(section.VirtualAddress, section.SizeOfRawData, {}, image->SizeOfImage());
    }
    // Relocation writes into the buffer, so it works on the laid-out copy with headers parsed from
    // that copy. The new base differs by 0x10000 to give a delta other than zero, and the address
    // looked up afterwards is RVA 0x1000 of the moved image.
    if (auto laidOut = LayOutAsImage(ByteView(bytes))) {
        if (const auto headers = PeImage::Parse(ByteView(*laidOut), Layout::Image)) {
            TRelocList relocations;
            RelocateCleanImage(MutableByteView(*laidOut), *headers, headers->ImageBase() + 0x10000, relocations);
            relocations.Find(headers->ImageBase() + 0x11000);
        }
    }
    // This reader takes the raw bytes, so it also runs on input that was refused in both layouts
    // above.
    TExportList exports;
    ReadExports(exports, "malformed.dll", bytes);
}

class MalformedPe : public ::testing::Test {
protected:
    // The sink is a member of the fixture, so TearDown has to detach it before the fixture is
    // destroyed.
    void SetUp() override { AttachLogSink(&silent_); }
    void TearDown() override { AttachLogSink(nullptr); }
    testing::SilentLogSink silent_;
};

TEST_F(MalformedPe, TruncatedRealFilesAtEveryInterestingLength) {
    for (const bool is64 : {false, true}) {
        const auto file = testing::ReadHostFile(testing::WinePeFile(is64, "version.dll"));
        ASSERT_FALSE(file.empty());
        // Every length through the headers, then steps through the sections.
        for (std::size_t length = 0; length < file.size(); length += length < 0x600 ? 1 : 509) {
            SCOPED_TRACE(length);
            // The prefix is copied into a vector of its own, so a read past the cut leaves the
            // allocation and ASan reports it. A view into the whole file would hide such a read.
            // Lengths run 0, 1, 2 up to 0x600, then 0x7FD and on in steps of 509.
            ReadEverything(std::vector<std::uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length)));
        }
    }
}

TEST_F(MalformedPe, RandomlyCorruptedRealFiles) {
    // A fixed seed repeats the same damage in each run. Both kinds draw from one generator, so the
    // 64-bit rounds depend on the 32-bit rounds having run first.
    std::mt19937 random(20261213);
    for (const bool is64 : {false, true}) {
        const auto original = testing::ReadHostFile(testing::WinePeFile(is64, "version.dll"));
        for (int round = 0; round < 300; ++round) {
            auto file = original;
            // Corrupt the headers and tables, where the readers take their sizes and offsets from.
            const std::size_t span = round % 2 == 0 ? std::min<std::size_t>(file.size(), 0x400) : file.size();
            // Even rounds write 1, 3 up to 15 bytes near the start, odd rounds 2, 4 up to 16 bytes
            // anywhere in the file.
            for (int flips = 0; flips < 1 + round % 16; ++flips) {
                const std::size_t at = random() % span;
                file[at] = static_cast<std::uint8_t>(random());
            }
            SCOPED_TRACE(round);
            ReadEverything(file);
        }
    }
}

TEST_F(MalformedPe, HostileShapes) {
    using testing::PeBuilder;
    const auto base = [] {
        PeBuilder builder(false);
        builder.AddSection(".text", std::vector<std::uint8_t>(0x200, 0xC3), 0x60000020);
        return builder.Build();
    }();
    struct Shape {
        std::string name;
        std::function<void(std::vector<std::uint8_t>&)> change;
    };
    const auto optional = PeBuilder::kNtOffset + kNtHeadersPrefixSize;
    // The directories start 96 bytes into a PE32 optional header and take 8 bytes each, so index 5
    // lies at 136. This holds because the base file is built as 32-bit.
    const auto directory = [&](std::uint32_t index) { return optional + 96 + index * 8; };
    const std::vector<Shape> shapes = {
        {"e_lfanew beyond the file", [](auto& f) { PeBuilder::Put<std::uint32_t>(f, 60, 0xFFFFFFF0); }},
        {"e_lfanew negative", [](auto& f) { PeBuilder::Put<std::uint32_t>(f, 60, 0x80000000); }},
        {"65535 sections", [](auto& f) { PeBuilder::Put<std::uint16_t>(f, PeBuilder::kNtOffset + 6, 0xFFFF); }},
        {"huge SizeOfOptionalHeader", [](auto& f) { PeBuilder::Put<std::uint16_t>(f, PeBuilder::kNtOffset + 20, 0xFFFF); }},
        {"huge SizeOfImage", [&](auto& f) { PeBuilder::Put<std::uint32_t>(f, optional + 56, 0xFFFFF000); }},
        {"export directory with 2^32-1 names",
         [&](auto& f) {
             PeBuilder::Put<DataDirectory>(f, directory(kExportDirectory), {0x1000, 0x28});
             ExportDirectory exports{};
             // With four bytes per entry, 0xFFFFFFFF entries need 0x3FFFFFFFC bytes, which wraps
             // to 0xFFFFFFFC in 32 bits. The three arrays share the space right behind the 0x28
             // bytes of the directory.
             exports.NumberOfNames = 0xFFFFFFFF;
             exports.NumberOfFunctions = 0xFFFFFFFF;
             exports.AddressOfNames = 0x1028;
             exports.AddressOfNameOrdinals = 0x1028;
             exports.AddressOfFunctions = 0x1028;
             PeBuilder::Put(f, 0x1000, exports);
         }},
        {"relocation block of size 0",
         [&](auto& f) {
             PeBuilder::Put<DataDirectory>(f, directory(kBaseRelocationDirectory), {0x1000, 0x10});
             // A reader that steps forward by the block's size would stay on this block for good.
             PeBuilder::Put<BaseRelocationBlock>(f, 0x1000, {0x1000, 0});
         }},
        {"relocation block longer than the image",
         [&](auto& f) {
             PeBuilder::Put<DataDirectory>(f, directory(kBaseRelocationDirectory), {0x1000, 0x10});
             // In 32 bits 0x1000 + 0xFFFFFFF0 wraps to 0xFF0, which would pass a plain comparison
             // with the end of the image.
             PeBuilder::Put<BaseRelocationBlock>(f, 0x1000, {0x1000, 0xFFFFFFF0});
         }},
        {"import descriptors running off the end",
         [&](auto& f) {
             PeBuilder::Put<DataDirectory>(f, directory(kImportDirectory), {0x11F0, 0x100});
             // A descriptor takes 20 bytes, so this one would end at 0x1204, past the 0x200 bytes
             // of section data that start at 0x1000.
             PeBuilder::Put<ImportDescriptor>(f, 0x11F0 - 0x1000 + 0x1000, {0x1100, 0, 0, 0x1180, 0x11F8});
         }},
        {"section raw data beyond the file",
         [&](auto& f) { PeBuilder::Put<std::uint32_t>(f, optional + 224 + 20, 0x7FFFFFFF); }},
        {"directory at the end of the address space", [&](auto& f) { PeBuilder::Put<DataDirectory>(f, directory(kExportDirectory), {0xFFFFFFF0, 0xFF}); }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Each shape changes a fresh copy, so the files carry one defect at a time.
        auto file = base;
        shape.change(file);
        ReadEverything(file);
    }
}

}  // namespace
}  // namespace corvalent::pe
