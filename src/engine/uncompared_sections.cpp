#include "engine/uncompared_sections.h"

#include <algorithm>
#include <optional>

#include "pe/image_layout.h"
#include "pe/pe_format.h"

namespace corvalent {
namespace {

constexpr std::uint64_t kPage = pe::kPageSize;
// An image with more import descriptors than this is read whole.
constexpr std::uint32_t kMaxDescriptors = 0x4000;

std::uint64_t PageUp(std::uint64_t value) { return (value + kPage - 1) & ~(kPage - 1); }

struct Extent {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool Holds(std::uint64_t rva) const { return rva >= start && rva < end; }
    bool Overlaps(std::uint64_t rva, std::uint64_t size) const { return rva < end && rva + size > start; }
};

Extent PagesOf(const pe::SectionHeader& section, std::uint32_t sizeOfImage) {
    const std::uint64_t start = section.VirtualAddress & ~(kPage - 1);
    const std::uint64_t size = std::max(section.VirtualSize, section.SizeOfRawData);
    return {start, std::min<std::uint64_t>(PageUp(std::uint64_t{section.VirtualAddress} + size), sizeOfImage)};
}

// RVAs a scanner reads from the module's copy wherever they lie: import
// address tables (plain and delay-load), the names of imported libraries and
// the export tables. Nothing when there are too many to list.
std::optional<std::vector<std::uint64_t>> TableStarts(const pe::PeImage& headers, pe::ByteView image) {
    const pe::DataDirectory& imports = headers.Directory(pe::kImportDirectory);
    const pe::DataDirectory& delay = headers.Directory(pe::kDelayImportDirectory);
    if (imports.Size / 20 > kMaxDescriptors || delay.Size / 32 > kMaxDescriptors) return std::nullopt;
    std::vector<std::uint64_t> starts;
    for (std::uint32_t i = 0; imports.VirtualAddress != 0 && i < imports.Size / 20; ++i) {
        const std::uint64_t descriptor = std::uint64_t{imports.VirtualAddress} + i * 20ull;
        starts.push_back(image.ReadOr<std::uint32_t>(descriptor + 12, 0));  // Name
        starts.push_back(image.ReadOr<std::uint32_t>(descriptor + 16, 0));  // FirstThunk
    }
    for (std::uint32_t i = 0; delay.VirtualAddress != 0 && i < delay.Size / 32; ++i) {
        const std::uint64_t descriptor = std::uint64_t{delay.VirtualAddress} + i * 32ull;
        const std::uint32_t attributes = image.ReadOr<std::uint32_t>(descriptor, 0);
        const std::uint64_t table = image.ReadOr<std::uint32_t>(descriptor + 12, 0);
        starts.push_back((attributes & 1) != 0 ? table : table - headers.ImageBase());  // RVA, or an old-style VA
    }
    const pe::DataDirectory& exports = headers.Directory(pe::kExportDirectory);
    if (exports.VirtualAddress != 0) {
        for (const std::uint64_t field : {0x1C, 0x20, 0x24})  // functions, names, ordinals
            starts.push_back(image.ReadOr<std::uint32_t>(exports.VirtualAddress + field, 0));
    }
    return starts;
}

// Pages holding relocated slots, from the relocation blocks' headers.
std::vector<std::uint64_t> RelocatedPages(const pe::PeImage& headers, pe::ByteView image) {
    std::vector<std::uint64_t> pages;
    const pe::DataDirectory& relocations = headers.Directory(pe::kBaseRelocationDirectory);
    const std::uint64_t end = std::uint64_t{relocations.VirtualAddress} + relocations.Size;
    for (std::uint64_t block = relocations.VirtualAddress; relocations.VirtualAddress != 0 && block + 8 <= end;) {
        const auto page = image.Read<std::uint32_t>(block);
        const auto size = image.Read<std::uint32_t>(block + 4);
        if (!page || !size || *size < 8) break;
        pages.push_back(*page);
        block += *size;
    }
    return pages;
}

bool Uncompared(const pe::SectionHeader& section, const pe::PeImage& headers) {
    if ((section.Characteristics & (pe::kSectionCode | pe::kSectionExecute | pe::kSectionWrite)) != 0) return false;
    if ((section.Characteristics & pe::kSectionDiscardable) != 0) return true;
    const pe::DataDirectory& resources = headers.Directory(pe::kResourceDirectory);
    return resources.VirtualAddress != 0 && resources.VirtualAddress >= section.VirtualAddress &&
           resources.VirtualAddress < std::uint64_t{section.VirtualAddress} + std::max(section.VirtualSize, section.SizeOfRawData);
}

// Whether a scanner reads inside `pages` by what the image's headers give:
// a directory it reads or a table of one.
bool ReadInside(const Extent& pages, const pe::PeImage& headers, std::span<const std::uint64_t> tables) {
    for (std::uint32_t index = 0; index < pe::kDirectoryCount; ++index) {
        if (index == pe::kResourceDirectory || index == pe::kSecurityDirectory || index == pe::kBaseRelocationDirectory ||
            index == pe::kDebugDirectory)
            continue;
        const pe::DataDirectory& directory = headers.Directory(index);
        if (directory.VirtualAddress != 0 && pages.Overlaps(directory.VirtualAddress, std::max<std::uint32_t>(directory.Size, 1)))
            return true;
    }
    return std::any_of(tables.begin(), tables.end(), [&](std::uint64_t rva) { return pages.Holds(rva); });
}

}  // namespace

std::vector<OffsetRange> UncomparedSections(const pe::PeImage& headers, pe::ByteView image) {
    const auto& sections = headers.Sections();
    const auto tables = TableStarts(headers, image);
    if (!tables) return {};
    const std::vector<std::uint64_t> relocated = RelocatedPages(headers, image);
    std::vector<OffsetRange> ranges;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const pe::SectionHeader& section = sections[i];
        const Extent pages = PagesOf(section, headers.SizeOfImage());
        if (pages.end <= pages.start || pages.start == 0 || !Uncompared(section, headers)) continue;
        bool shared = false;
        for (std::size_t j = 0; j < sections.size() && !shared; ++j) {
            const Extent other = PagesOf(sections[j], headers.SizeOfImage());
            shared = j != i && other.end > other.start && other.Overlaps(pages.start, pages.end - pages.start);
        }
        const bool relocatedInside =
            std::any_of(relocated.begin(), relocated.end(), [&](std::uint64_t page) { return pages.Overlaps(page, kPage); });
        if (!shared && !relocatedInside && !ReadInside(pages, headers, *tables)) ranges.push_back({pages.start, pages.end - pages.start});
    }
    std::sort(ranges.begin(), ranges.end(), [](const OffsetRange& a, const OffsetRange& b) { return a.offset < b.offset; });
    return ranges;
}

bool LeadsInto(std::span<const OffsetRange> ranges, const pe::PeImage& headers, pe::ByteView image) {
    const auto tables = TableStarts(headers, image);
    return !tables || std::any_of(ranges.begin(), ranges.end(), [&](const OffsetRange& range) {
        return ReadInside({range.offset, range.offset + range.size}, headers, *tables);
    });
}

}  // namespace corvalent
