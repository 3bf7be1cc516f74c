#pragma once
// A validated view of the headers of a PE32 or PE32+ image, over either a
// file's bytes or an image laid out in memory. Parsing checks the headers
// once; every later access is bounds-checked against the same bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pe/byte_view.h"
#include "pe/pe_format.h"

namespace corvalent::pe {

enum class Layout {
    File,   // sections at their file offsets
    Image,  // sections at their virtual addresses, as the loader lays them out
};

class PeImage {
public:
    // Nothing when the bytes do not begin with valid DOS and NT headers.
    static std::optional<PeImage> Parse(ByteView bytes, Layout layout);

    ByteView Bytes() const { return bytes_; }
    Layout GetLayout() const { return layout_; }
    bool Is64() const { return is64_; }
    std::uint32_t NtHeadersOffset() const { return ntOffset_; }
    const FileHeader& Header() const { return fileHeader_; }
    std::uint64_t ImageBase() const { return imageBase_; }
    std::uint32_t SizeOfImage() const { return sizeOfImage_; }
    std::uint32_t SizeOfHeaders() const { return sizeOfHeaders_; }
    std::uint32_t SectionAlignment() const { return sectionAlignment_; }
    std::uint32_t FileAlignment() const { return fileAlignment_; }
    // Offset of the ImageBase field from the start of the bytes.
    std::uint32_t ImageBaseFieldOffset() const { return ntOffset_ + kNtHeadersPrefixSize + (is64_ ? 24u : 28u); }
    // Offset of a data directory entry ({RVA, size}) from the start of the bytes.
    std::uint32_t DirectoryFieldOffset(std::uint32_t index) const {
        return ntOffset_ + kNtHeadersPrefixSize + (is64_ ? 112u : 96u) + index * 8u;
    }
    std::uint32_t PointerSize() const { return is64_ ? 8u : 4u; }

    // The 16 entries of the optional header's data directory; those at or
    // beyond its NumberOfRvaAndSizes read as empty, as the loader ignores them.
    const DataDirectory& Directory(std::uint32_t index) const { return directories_.at(index); }
    // Every entry of the section table that the bytes hold (up to 65,535).
    const std::vector<SectionHeader>& Sections() const { return sections_; }

    // The bytes at [rva, rva + length) in this layout, when they are present.
    std::optional<ByteView> AtRva(std::uint64_t rva, std::uint64_t length) const;
    std::optional<std::uint64_t> RvaToOffset(std::uint64_t rva, std::uint64_t length = 1) const;
    template <typename T>
    std::optional<T> ReadRva(std::uint64_t rva) const {
        const auto offset = RvaToOffset(rva, sizeof(T));
        return offset ? bytes_.Read<T>(*offset) : std::nullopt;
    }
    std::optional<std::string_view> CStringAtRva(std::uint64_t rva, std::size_t maxLength = 4096) const;
    // The same, cut after `maxLength` characters (see ByteView::CStringPrefix).
    std::optional<std::string_view> CStringPrefixAtRva(std::uint64_t rva, std::size_t maxLength) const;

private:
    PeImage() = default;

    // Part of the file layout's RVA space covered by one section's raw data.
    struct RawStretch {
        std::uint64_t start;
        std::uint64_t end;
        std::uint32_t section;  // index into sections_
    };
    static std::vector<RawStretch> BuildRawStretches(const std::vector<SectionHeader>& sections);

    struct Stretch {
        std::uint64_t offset;
        std::uint64_t length;
    };
    std::optional<Stretch> StretchAt(std::uint64_t rva) const;

    ByteView bytes_;
    Layout layout_ = Layout::File;
    bool is64_ = false;
    std::uint32_t ntOffset_ = 0;
    FileHeader fileHeader_{};
    std::uint64_t imageBase_ = 0;
    std::uint32_t sizeOfImage_ = 0;
    std::uint32_t sizeOfHeaders_ = 0;
    std::uint32_t sectionAlignment_ = 0;
    std::uint32_t fileAlignment_ = 0;
    std::array<DataDirectory, kDirectoryCount> directories_{};
    std::vector<SectionHeader> sections_;
    std::vector<RawStretch> rawStretches_;  // file layout: by start, disjoint
};

// A section's name: its 8-byte field up to the first zero byte.
std::string SectionName(const SectionHeader& section);

}  // namespace corvalent::pe
