#include "engine/uncompared_sections.h"

#include <algorithm>
#include <optional>

#include "pe/image_layout.h"
#include "pe/pe_format.h"

namespace corvalent {
namespace {

constexpr std::uint64_t kPage = pe::kPageSize;
// An image whose import or delay-load descriptors run on past this many is read whole.
constexpr std::uint32_t kMaxDescriptors = 0x4000;


struct Extent {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool Overlaps(std::uint64_t rva, std::uint64_t size) const { return rva < end && rva + size > start; }
};

Extent PagesOf(const pe::SectionHeader& section, std::uint32_t sizeOfImage) {
    const std::uint64_t start = section.VirtualAddress & ~(kPage - 1);
    const std::uint64_t size = std::max(section.VirtualSize, section.SizeOfRawData);
    return {start, std::min<std::uint64_t>(pe::PageUp(std::uint64_t{section.VirtualAddress} + size), sizeOfImage)};
}

// RVAs a scanner reads from the module's copy wherever they lie: the import
// descriptors, walked as the scans walk them (from the directory's start to
// the first without a name or address table, whatever the directory's size
// says), their address tables and library names, the delay-load address
// tables and the export tables. Nothing when there are too many to list.
std::optional<std::vector<std::uint64_t>> TableStarts(const pe::PeImage& headers, pe::ByteView image) {
    std::vector<std::uint64_t> starts;
    if (const std::uint32_t imports = headers.Directory(pe::kImportDirectory).VirtualAddress; imports != 0) {
        for (std::uint32_t i = 0;; ++i) {
            if (i == kMaxDescriptors) return std::nullopt;
            const std::uint64_t at = imports + std::uint64_t{i} * sizeof(pe::ImportDescriptor);
            const auto descriptor = image.Read<pe::ImportDescriptor>(at);
            if (!descriptor || descriptor->Name == 0 || descriptor->FirstThunk == 0) break;
            starts.insert(starts.end(), {at, descriptor->Name, descriptor->FirstThunk});
        }
    }
    if (const std::uint32_t delay = headers.Directory(pe::kDelayImportDirectory).VirtualAddress; delay != 0) {
        for (std::uint32_t i = 0;; ++i) {
            if (i == kMaxDescriptors) return std::nullopt;
            const auto descriptor = image.Read<pe::DelayLoadDescriptor>(delay + std::uint64_t{i} * sizeof(pe::DelayLoadDescriptor));
            if (!descriptor || descriptor->DllNameRVA == 0 || descriptor->ImportAddressTableRVA == 0) break;
            const std::uint64_t table = descriptor->ImportAddressTableRVA;
            starts.push_back((descriptor->Attributes & 1) != 0 ? table : table - headers.ImageBase());  // RVA, or an old-style VA
        }
    }
    const pe::DataDirectory& exports = headers.Directory(pe::kExportDirectory);
    if (const auto directory = exports.VirtualAddress != 0 ? image.Read<pe::ExportDirectory>(exports.VirtualAddress) : std::nullopt) {
        starts.push_back(directory->AddressOfFunctions);
        starts.push_back(directory->AddressOfNames);
        starts.push_back(directory->AddressOfNameOrdinals);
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

// Writable sections count too: the only bytes of writable data a scanner
// compares are relocated slots and the import and export tables, and a
// section holding any of those is kept whole (MinGW marks .rsrc writable).
bool Uncompared(const pe::SectionHeader& section, const pe::PeImage& headers) {
    if ((section.Characteristics & (pe::kSectionCode | pe::kSectionExecute)) != 0) return false;
    if ((section.Characteristics & pe::kSectionDiscardable) != 0) return true;
    const pe::DataDirectory& resources = headers.Directory(pe::kResourceDirectory);
    return resources.VirtualAddress != 0 && resources.VirtualAddress >= section.VirtualAddress &&
           resources.VirtualAddress < std::uint64_t{section.VirtualAddress} + std::max(section.VirtualSize, section.SizeOfRawData);
}

// Whether any of the sorted `values` lies in [start, end).
bool AnyWithin(std::span<const std::uint64_t> values, std::uint64_t start, std::uint64_t end) {
    const auto first = std::lower_bound(values.begin(), values.end(), start);
    return first != values.end() && *first < end;
}

// Whether a scanner reads inside `pages` by what the image's headers give:
// a directory it reads or a table of one (`tables` sorted).
bool ReadInside(const Extent& pages, const pe::PeImage& headers, std::span<const std::uint64_t> tables) {
    for (std::uint32_t index = 0; index < pe::kDirectoryCount; ++index) {
        if (index == pe::kResourceDirectory || index == pe::kSecurityDirectory || index == pe::kBaseRelocationDirectory ||
            index == pe::kDebugDirectory)
            continue;
        const pe::DataDirectory& directory = headers.Directory(index);
        if (directory.VirtualAddress != 0 && pages.Overlaps(directory.VirtualAddress, std::max<std::uint32_t>(directory.Size, 1)))
            return true;
    }
    return AnyWithin(tables, pages.start, pages.end);
}

// Per section, whether its pages are shared with another section's. Sorted
// by start, a section overlaps an earlier one when their furthest end passes
// its start, and a later one when the next start falls before its end.
std::vector<bool> SharedPages(const std::vector<Extent>& extents) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < extents.size(); ++i)
        if (extents[i].end > extents[i].start) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return extents[a].start < extents[b].start; });
    std::vector<bool> shared(extents.size(), false);
    std::uint64_t furthestEnd = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const Extent& extent = extents[order[k]];
        const bool earlier = k > 0 && furthestEnd > extent.start;
        const bool later = k + 1 < order.size() && extents[order[k + 1]].start < extent.end;
        shared[order[k]] = earlier || later;
        furthestEnd = std::max(furthestEnd, extent.end);
    }
    return shared;
}

std::vector<std::uint64_t> Sorted(std::vector<std::uint64_t> values) {
    std::sort(values.begin(), values.end());
    return values;
}

}  // namespace

std::vector<OffsetRange> UncomparedSections(const pe::PeImage& headers, pe::ByteView image) {
    const auto& sections = headers.Sections();
    const auto tables = TableStarts(headers, image);
    if (!tables) return {};
    const std::vector<std::uint64_t> tableStarts = Sorted(*tables);
    const std::vector<std::uint64_t> relocated = Sorted(RelocatedPages(headers, image));
    std::vector<Extent> extents;
    for (const pe::SectionHeader& section : sections) extents.push_back(PagesOf(section, headers.SizeOfImage()));
    const std::vector<bool> shared = SharedPages(extents);
    std::vector<OffsetRange> ranges;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const Extent& pages = extents[i];
        if (pages.end <= pages.start || pages.start == 0 || shared[i] || !Uncompared(sections[i], headers)) continue;
        // A relocation block's page overlaps these pages when it starts less than a page before their end.
        const bool relocatedInside = AnyWithin(relocated, pages.start >= kPage ? pages.start - kPage + 1 : 0, pages.end);
        if (!relocatedInside && !ReadInside(pages, headers, tableStarts)) ranges.push_back({pages.start, pages.end - pages.start});
    }
    std::sort(ranges.begin(), ranges.end(), [](const OffsetRange& a, const OffsetRange& b) { return a.offset < b.offset; });
    return ranges;
}

bool LeadsInto(std::span<const OffsetRange> ranges, const pe::PeImage& headers, pe::ByteView image) {
    const auto tables = TableStarts(headers, image);
    if (!tables) return true;
    const std::vector<std::uint64_t> tableStarts = Sorted(*tables);
    return std::any_of(ranges.begin(), ranges.end(), [&](const OffsetRange& range) {
        return ReadInside({range.offset, range.offset + range.size}, headers, tableStarts);
    });
}

}  // namespace corvalent
