#include "pe/pe_image.h"

#include <algorithm>
#include <cstring>

namespace corvalent::pe {
namespace {

// The loader refuses more; it also bounds the work a hostile header can cause.
constexpr std::uint16_t kMaxSections = 96;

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
    const std::uint16_t count = fileHeader->NumberOfSections;
    if (count > kMaxSections) return std::nullopt;
    image.sections_.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        const auto section = bytes.Read<SectionHeader>(tableOffset + std::uint64_t{i} * sizeof(SectionHeader));
        if (!section) break;  // a table cut short keeps the sections before the cut
        image.sections_.push_back(*section);
    }
    return image;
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
    for (const SectionHeader& section : sections_) {
        if (rva < section.VirtualAddress || rva - section.VirtualAddress >= section.SizeOfRawData) continue;
        const std::uint64_t offset = std::uint64_t{section.PointerToRawData} + (rva - section.VirtualAddress);
        if (offset >= bytes_.size()) return std::nullopt;
        const std::uint64_t rawLeft = section.SizeOfRawData - (rva - section.VirtualAddress);
        return Stretch{offset, std::min<std::uint64_t>(rawLeft, bytes_.size() - offset)};
    }
    return std::nullopt;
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

std::string SectionName(const SectionHeader& section) {
    const void* nul = std::memchr(section.Name, 0, sizeof(section.Name));
    const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - section.Name)
                                   : sizeof(section.Name);
    return std::string(section.Name, length);
}

}  // namespace corvalent::pe
