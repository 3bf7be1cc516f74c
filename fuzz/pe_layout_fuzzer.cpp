// PE headers from untrusted bytes: parsing in both layouts, the section
// table, RVA mapping, laying a file out as its image, the code ranges a
// patch scan compares (each code section without the directories inside it),
// and the realigned file a dump writes of memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pe/code_ranges.h"
#include "pe/disk_image.h"
#include "pe/image_layout.h"
#include "pe/pe_image.h"

namespace corvalent::fuzzing {
namespace {

constexpr std::uint64_t kMaxTouched = 1 << 16;

// A mapped RVA must lie inside the bytes, as far as the length asked for.
void CheckMapping(const pe::PeImage& image, std::uint64_t rva, std::uint64_t length) {
    const auto offset = image.RvaToOffset(rva, length);
    if (offset && !image.Bytes().Contains(*offset, length))
        Finding("RVA 0x%x (0x%x bytes) maps to offset 0x%x outside 0x%x bytes", rva, length, *offset,
                image.Bytes().size());
    if (const auto view = image.AtRva(rva, length)) Touch(*view);
    if (const auto text = image.CStringAtRva(rva)) Touch(*text);
    Touch(image.ReadRva<std::uint64_t>(rva));
}

void ExerciseImage(const pe::PeImage& image) {
    for (std::uint32_t index = 0; index < pe::kDirectoryCount; ++index) {
        const pe::DataDirectory& directory = image.Directory(index);
        CheckMapping(image, directory.VirtualAddress, std::min<std::uint64_t>(directory.Size, kMaxTouched));
    }
    for (const pe::SectionHeader& section : image.Sections()) {
        Touch(pe::SectionName(section));
        CheckMapping(image, section.VirtualAddress, std::min<std::uint64_t>(section.SizeOfRawData, kMaxTouched));
        CheckMapping(image, std::uint64_t{section.VirtualAddress} + section.VirtualSize, 1);
    }
    CheckMapping(image, image.SizeOfHeaders(), 4);
}

// The union of the directories' overlap with [start, end).
std::uint64_t DirectoryBytesIn(std::uint64_t start, std::uint64_t end,
                               const std::vector<pe::DirectoryRange>& directories) {
    std::uint64_t covered = 0;
    std::uint64_t reached = start;
    for (const pe::DirectoryRange& directory : directories) {  // ascending by address
        const std::uint64_t from = std::max<std::uint64_t>(directory.address, reached);
        const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t{directory.address} + directory.size, end);
        if (from < to) {
            covered += to - from;
            reached = to;
        }
    }
    return covered;
}

// SplitSection's promise: ranges in ascending order, none empty, none
// overlapping a directory, inside the section and the image, and together
// every byte of the section inside the image that no directory covers.
void CheckSplit(std::uint32_t start, std::uint32_t length, const std::vector<pe::DirectoryRange>& directories,
                std::uint32_t imageSize) {
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{start} + length, std::max(start, imageSize));
    std::uint64_t previousEnd = start;
    std::uint64_t covered = 0;
    for (const pe::CodeRange& range : pe::SplitSection(start, length, directories, imageSize)) {
        const std::uint64_t rangeEnd = std::uint64_t{range.start} + range.length;
        if (range.length == 0 || range.start < previousEnd || rangeEnd > end)
            Finding("section [0x%x, 0x%x): range [0x%x, 0x%x) empty, out of order or outside", start, end, range.start,
                    rangeEnd);
        for (const pe::DirectoryRange& directory : directories) {
            const std::uint64_t directoryEnd = std::uint64_t{directory.address} + directory.size;
            if (range.start < directoryEnd && directory.address < rangeEnd)
                Finding("range [0x%x, 0x%x) overlaps directory [0x%x, 0x%x)", range.start, rangeEnd, directory.address,
                        directoryEnd);
        }
        covered += range.length;
        previousEnd = rangeEnd;
    }
    const std::uint64_t expected = (end - start) - DirectoryBytesIn(start, end, directories);
    if (covered != expected)
        Finding("section [0x%x, 0x%x): ranges cover 0x%x bytes, 0x%x lie outside the directories", start, end, covered,
                expected);
}

void ExerciseCodeRanges(const pe::PeImage& image, bool checked) {
    const std::vector<pe::DirectoryRange> directories = pe::BuildDirectoryList(image);
    for (std::size_t i = 0; i < directories.size(); ++i) {
        if (directories[i].size == 0 || (i > 0 && directories[i - 1].address > directories[i].address))
            Finding("directory list: entry %d empty or out of order", i);
    }
    for (const pe::SectionHeader& section : image.Sections()) {
        // The scan driver's call: sections of the clean image, which the
        // loader has fitted into the image. Other sections only run.
        if (checked) {
            CheckSplit(section.VirtualAddress, section.SizeOfRawData, directories, image.SizeOfImage());
        } else {
            pe::SplitSection(section.VirtualAddress, section.SizeOfRawData, directories, image.SizeOfImage());
        }
    }
}

// A dump's promise: a file whose every section's raw data lies at its
// virtual address, inside the file.
void CheckDiskImage(pe::ByteView memory, pe::ByteView file) {
    const auto disk = pe::MakeDiskImage(memory, 0x10000000, file);
    if (!disk) return;
    const auto reread = pe::PeImage::Parse(pe::ByteView(disk->bytes), pe::Layout::File);
    if (!reread) {
        Finding("a dump of 0x%x bytes does not parse", disk->bytes.size());
        return;
    }
    for (const pe::SectionHeader& section : reread->Sections()) {
        if (section.SizeOfRawData == 0) continue;
        if (section.PointerToRawData != section.VirtualAddress ||
            !pe::ByteView(disk->bytes).Contains(section.PointerToRawData, section.SizeOfRawData))
            Finding("dumped section at 0x%x: raw data 0x%x bytes at 0x%x of 0x%x", section.VirtualAddress,
                    section.SizeOfRawData, section.PointerToRawData, disk->bytes.size());
    }
}

}  // namespace
}  // namespace corvalent::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvalent;
    const pe::ByteView bytes({data, size});
    const auto file = pe::PeImage::Parse(bytes, pe::Layout::File);
    if (file) {
        fuzzing::ExerciseImage(*file);
        fuzzing::ExerciseCodeRanges(*file, false);
    }
    // A copy of another process's memory is parsed as it stands, and dumped.
    if (const auto memory = pe::PeImage::Parse(bytes, pe::Layout::Image)) fuzzing::ExerciseImage(*memory);
    if (size <= fuzzing::kMaxLaidOutImage) fuzzing::CheckDiskImage(bytes, {});

    if (!file || file->SizeOfImage() > fuzzing::kMaxLaidOutImage) return 0;
    const auto laidOut = pe::LayOutAsImage(bytes);
    if (!laidOut) return 0;
    if (laidOut->size() < file->SizeOfImage() || laidOut->size() % pe::kPageSize != 0)
        fuzzing::Finding("image of 0x%x bytes for SizeOfImage 0x%x", laidOut->size(), file->SizeOfImage());
    // Headers cut short by SizeOfHeaders are not copied: such an image does not parse.
    const auto image = pe::PeImage::Parse(pe::ByteView(*laidOut), pe::Layout::Image);
    if (!image) return 0;
    fuzzing::ExerciseImage(*image);
    fuzzing::ExerciseCodeRanges(*image, true);
    fuzzing::CheckDiskImage(pe::ByteView(*laidOut), bytes);
    return 0;
}
