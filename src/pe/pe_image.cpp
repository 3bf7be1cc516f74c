#include "pe/pe_image.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

namespace corvalent::pe {
namespace {

template <typename OptionalHeader>
void TakeOptionalHeader(const OptionalHeader& header, std::uint64_t& imageBase, std::uint32_t& sizeOfImage,
                        std::uint32_t& sizeOfHeaders, std::uint32_t& sectionAlignment, std::uint32_t& fileAlignment,
                        std::array<DataDirectory, kDirectoryCount>& directories) {
    imageBase = header.ImageBase;
    sizeOfImage = header.SizeOfImage;
    sizeOfHeaders = header.SizeOfHeaders;
    sectionAlignment = header.SectionAlignment;
    fileAlignment = header.FileAlignment;
    // The loader ignores the entries from NumberOfRvaAndSizes on; their bytes
    // may already be the section table.
    const std::uint32_t count = std::min(header.NumberOfRvaAndSizes, kDirectoryCount);
    std::copy_n(header.DataDirectories, count, directories.begin());
    std::fill(directories.begin() + count, directories.end(), DataDirectory{});
}

}  // namespace

std::optional<PeImage> PeImage::Parse(ByteView bytes, Layout layout) {
    const auto dos = bytes.Read<DosHeader>(0);
    if (!dos || dos->e_magic != kDosSignature) return std::nullopt;
    const std::uint32_t ntOffset = dos->e_lfanew;
    if (bytes.Read<std::uint32_t>(ntOffset) != kNtSignature) return std::nullopt;
    const auto fileHeader = bytes.Read<FileHeader>(std::uint64_t{ntOffset} + 4);
    if (!fileHeader) return std::nullopt;
    const std::uint64_t optionalOffset = std::uint64_t{ntOffset} + kNtHeadersPrefixSize;
    const auto magic = bytes.Read<std::uint16_t>(optionalOffset);
    if (!magic) return std::nullopt;

    PeImage image;
    image.bytes_ = bytes;
    image.layout_ = layout;
    image.ntOffset_ = ntOffset;
    image.fileHeader_ = *fileHeader;
    if (*magic == kPe32Magic) {
        const auto optional = bytes.Read<OptionalHeader32>(optionalOffset);
        if (!optional) return std::nullopt;
        TakeOptionalHeader(*optional, image.imageBase_, image.sizeOfImage_, image.sizeOfHeaders_,
                           image.sectionAlignment_, image.fileAlignment_, image.directories_);
    } else if (*magic == kPe32PlusMagic) {
        const auto optional = bytes.Read<OptionalHeader64>(optionalOffset);
        if (!optional) return std::nullopt;
        image.is64_ = true;
        TakeOptionalHeader(*optional, image.imageBase_, image.sizeOfImage_, image.sizeOfHeaders_,
                           image.sectionAlignment_, image.fileAlignment_, image.directories_);
    } else {
        return std::nullopt;
    }

    // The section table follows the optional header as its stated size places it.
    const std::uint64_t tableOffset = optionalOffset + fileHeader->SizeOfOptionalHeader;
    // As many entries as the bytes hold: a table cut short keeps the sections before the cut.
    const std::uint64_t present = (bytes.size() - std::min<std::uint64_t>(tableOffset, bytes.size())) / sizeof(SectionHeader);
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(fileHeader->NumberOfSections, present));
    image.sections_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        image.sections_.push_back(bytes.ReadOr(tableOffset + std::uint64_t{i} * sizeof(SectionHeader), SectionHeader{}));
    if (layout == Layout::File) image.rawStretches_ = BuildRawStretches(image.sections_);
    return image;
}

// The stretches of RVAs that section raw data covers, each served by the
// first section of the table that covers it (at most twice as many stretches
// as sections), so that a look-up costs one binary search however many
// sections the table holds and however they overlap.
std::vector<PeImage::RawStretch> PeImage::BuildRawStretches(const std::vector<SectionHeader>& sections) {
    std::vector<RawStretch> stretches;
    std::map<std::uint64_t, std::uint64_t> covered;  // merged covered spans: start -> end
    for (std::uint32_t index = 0; index < sections.size(); ++index) {
        const std::uint64_t start = sections[index].VirtualAddress;
        const std::uint64_t end = start + sections[index].SizeOfRawData;
        if (start == end) continue;
        auto span = covered.upper_bound(start);
        if (span != covered.begin() && std::prev(span)->second > start) --span;
        std::uint64_t at = start;
        std::uint64_t mergedStart = start;
        std::uint64_t mergedEnd = end;
        // Every covered span met here is merged away, so the walks of all sections together stay linear.
        while (span != covered.end() && span->first < end) {
            if (span->first > at) stretches.push_back({at, span->first, index});
            at = std::max(at, span->second);
            mergedStart = std::min(mergedStart, span->first);
            mergedEnd = std::max(mergedEnd, span->second);
            span = covered.erase(span);
        }
        if (at < end) stretches.push_back({at, end, index});
        covered.emplace(mergedStart, mergedEnd);
    }
    std::sort(stretches.begin(), stretches.end(),
              [](const RawStretch& a, const RawStretch& b) { return a.start < b.start; });
    return stretches;
}

// The stretch of bytes that holds `rva` in this layout: from its offset to the
// end of the part of the file (headers or one section's raw data) it lies in.
std::optional<PeImage::Stretch> PeImage::StretchAt(std::uint64_t rva) const {
    if (layout_ == Layout::Image) {
        if (rva >= bytes_.size()) return std::nullopt;
        return Stretch{rva, bytes_.size() - rva};
    }
    if (rva < sizeOfHeaders_) {
        if (rva >= bytes_.size()) return std::nullopt;
        return Stretch{rva, std::min<std::uint64_t>(sizeOfHeaders_, bytes_.size()) - rva};
    }
    auto found = std::upper_bound(rawStretches_.begin(), rawStretches_.end(), rva,
                                  [](std::uint64_t value, const RawStretch& stretch) { return value < stretch.start; });
    if (found == rawStretches_.begin() || rva >= std::prev(found)->end) return std::nullopt;
    const SectionHeader& section = sections_[std::prev(found)->section];
    const std::uint64_t offset = std::uint64_t{section.PointerToRawData} + (rva - section.VirtualAddress);
    if (offset >= bytes_.size()) return std::nullopt;
    const std::uint64_t rawLeft = section.SizeOfRawData - (rva - section.VirtualAddress);
    return Stretch{offset, std::min<std::uint64_t>(rawLeft, bytes_.size() - offset)};
}

std::optional<std::uint64_t> PeImage::RvaToOffset(std::uint64_t rva, std::uint64_t length) const {
    const auto stretch = StretchAt(rva);
    if (!stretch || length > stretch->length) return std::nullopt;
    return stretch->offset;
}

std::optional<ByteView> PeImage::AtRva(std::uint64_t rva, std::uint64_t length) const {
    const auto offset = RvaToOffset(rva, length);
    return offset ? bytes_.Sub(*offset, length) : std::nullopt;
}

std::optional<std::string_view> PeImage::CStringAtRva(std::uint64_t rva, std::size_t maxLength) const {
    const auto stretch = StretchAt(rva);
    if (!stretch) return std::nullopt;
    const auto bytes = bytes_.Sub(stretch->offset, stretch->length);
    return bytes ? bytes->CString(0, maxLength) : std::nullopt;
}

std::optional<std::string_view> PeImage::CStringPrefixAtRva(std::uint64_t rva, std::size_t maxLength) const {
    const auto stretch = StretchAt(rva);
    if (!stretch) return std::nullopt;
    const auto bytes = bytes_.Sub(stretch->offset, stretch->length);
    return bytes ? bytes->CStringPrefix(0, maxLength) : std::nullopt;
}

std::string SectionName(const SectionHeader& section) {
    const void* nul = std::memchr(section.Name, 0, sizeof(section.Name));
    const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - section.Name)
                                   : sizeof(section.Name);
    return std::string(section.Name, length);
}

}  // namespace corvalent::pe
