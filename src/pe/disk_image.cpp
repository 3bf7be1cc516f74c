#include "pe/disk_image.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <string>

#include "pe/image_layout.h"
#include "pe/pe_format.h"
#include "pe/pe_image.h"

namespace corvalent::pe {
namespace {

constexpr std::uint16_t kFileIsDll = 0x2000;
constexpr std::uint64_t kMaxHeaderBytes = 0x10000;  // headers never span more; a forged size is cut here
constexpr std::uint32_t kMinFileAlignment = 0x200;

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
    return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

std::vector<std::uint8_t> Copy(ByteView bytes, std::uint64_t length) {
    const auto part = bytes.span().first(static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes.size())));
    return {part.begin(), part.end()};
}

// The bytes the headers of an image take, as far as `bytes` holds them.
std::uint64_t HeaderLength(const PeImage& headers, ByteView bytes) {
    return std::min<std::uint64_t>({headers.SizeOfHeaders(), bytes.size(), kMaxHeaderBytes});
}

// Whether the headers in memory are the file's, the image base aside (the
// loader writes the base it chose there).
bool SameHeaders(ByteView memory, const PeImage& file) {
    const std::uint64_t length = HeaderLength(file, file.Bytes());
    if (memory.size() < length) return false;
    std::vector<std::uint8_t> ours = Copy(memory, length);
    std::vector<std::uint8_t> theirs = Copy(file.Bytes(), length);
    const std::uint64_t field = file.ImageBaseFieldOffset();
    for (std::uint64_t k = field; k < field + file.PointerSize() && k < length; ++k) ours[k] = theirs[k] = 0;
    return ours == theirs;
}

// The image's own headers with the DOS and NT signatures written back where
// the target erased them (as loaders of hidden code do); nothing when what
// is left does not read as headers.
std::optional<std::vector<std::uint8_t>> RepairedHeaders(ByteView memory) {
    std::vector<std::uint8_t> bytes = Copy(memory, std::min<std::uint64_t>(memory.size(), kPageSize));
    const MutableByteView view{std::span(bytes)};
    view.Write(0, kDosSignature);
    const auto ntOffset = view.View().Read<std::uint32_t>(offsetof(DosHeader, e_lfanew));
    if (!ntOffset) return std::nullopt;
    const auto magic = view.View().Read<std::uint16_t>(std::uint64_t{*ntOffset} + kNtHeadersPrefixSize);
    if (magic != kPe32Magic && magic != kPe32PlusMagic) return std::nullopt;
    view.Write(*ntOffset, kNtSignature);
    const auto headers = PeImage::Parse(view.View(), Layout::Image);
    if (!headers || headers->Sections().empty()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(HeaderLength(*headers, view.View())));
    return bytes;
}

struct ChosenHeaders {
    std::vector<std::uint8_t> bytes;
    HeaderSource source = HeaderSource::Memory;
};

// The headers of a file lie at its start in both layouts.
std::optional<ChosenHeaders> ChooseHeaders(ByteView memory, ByteView fileBytes) {
    if (const auto file = fileBytes.empty() ? std::nullopt : PeImage::Parse(fileBytes, Layout::File)) {
        const std::uint64_t length = HeaderLength(*file, fileBytes);
        if (SameHeaders(memory, *file)) return ChosenHeaders{Copy(memory, length), HeaderSource::Memory};
        return ChosenHeaders{Copy(fileBytes, length), HeaderSource::File};
    }
    if (const auto own = PeImage::Parse(memory, Layout::Image); own && !own->Sections().empty())
        return ChosenHeaders{Copy(memory, HeaderLength(*own, memory)), HeaderSource::Memory};
    if (auto repaired = RepairedHeaders(memory)) return ChosenHeaders{std::move(*repaired), HeaderSource::Repaired};
    return std::nullopt;
}

// The file alignment the realigned file states: its sections' own, which
// lets raw offsets equal virtual addresses.
std::uint32_t RealignedFileAlignment(const PeImage& headers) {
    const std::uint32_t section = headers.SectionAlignment();
    if (section >= kMinFileAlignment && std::has_single_bit(section)) return section;
    const std::uint32_t file = headers.FileAlignment();
    return std::has_single_bit(file) ? file : kMinFileAlignment;
}

template <typename OptionalHeader>
void FixOptionalHeader(const MutableByteView& view, const PeImage& headers, std::uint64_t base,
                       std::uint32_t fileAlignment, std::uint64_t firstSection) {
    const std::uint64_t offset = std::uint64_t{headers.NtHeadersOffset()} + kNtHeadersPrefixSize;
    auto optional = view.View().Read<OptionalHeader>(offset);
    if (!optional) return;
    optional->ImageBase = static_cast<decltype(optional->ImageBase)>(base);
    optional->FileAlignment = fileAlignment;
    optional->SizeOfHeaders =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(AlignUp(optional->SizeOfHeaders, fileAlignment), firstSection));
    optional->CheckSum = 0;
    if (optional->NumberOfRvaAndSizes > kSecurityDirectory) optional->DataDirectories[kSecurityDirectory] = {};
    view.Write(offset, *optional);
}

// The long name a "/N" section name stands for: the text at offset N of the
// string table behind the file's symbol table, cut to the eight characters
// the section table holds; ".sectK" (K the section's index) when the file
// does not hold it.
void ResolveLongName(SectionHeader& section, std::size_t index, const FileHeader& header, ByteView file) {
    if (section.Name[0] != '/') return;
    const std::string name = SectionName(section);
    std::uint64_t offset = 0;
    bool digits = name.size() > 1 && name.size() <= 8;
    for (std::size_t k = 1; k < name.size() && digits; ++k) {
        digits = name[k] >= '0' && name[k] <= '9';
        offset = offset * 10 + static_cast<std::uint64_t>(name[k] - '0');
    }
    constexpr std::uint64_t kSymbolSize = 18;
    const std::uint64_t strings = std::uint64_t{header.PointerToSymbolTable} + kSymbolSize * header.NumberOfSymbols;
    const auto resolved = digits && header.PointerToSymbolTable != 0 ? file.CString(strings + offset, 256) : std::nullopt;
    const std::string text = resolved && !resolved->empty() ? std::string(*resolved) : ".sect" + std::to_string(index % 1000);
    std::fill(std::begin(section.Name), std::end(section.Name), '\0');
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), sizeof(section.Name)), section.Name);
}

void FixFileHeader(const MutableByteView& view, const PeImage& headers) {
    FileHeader header = headers.Header();
    header.PointerToSymbolTable = 0;  // a file offset, and the symbols are not mapped
    header.NumberOfSymbols = 0;
    // A count past the headers' end would have the file's reader take the
    // image's first bytes for section headers that were never realigned.
    header.NumberOfSections = static_cast<std::uint16_t>(headers.Sections().size());
    view.Write(std::uint64_t{headers.NtHeadersOffset()} + 4, header);
}

void FixSectionTable(const MutableByteView& view, const PeImage& headers, std::uint32_t fileAlignment, ByteView file) {
    const std::uint64_t table =
        std::uint64_t{headers.NtHeadersOffset()} + kNtHeadersPrefixSize + headers.Header().SizeOfOptionalHeader;
    for (std::size_t index = 0; index < headers.Sections().size(); ++index) {
        SectionHeader section = headers.Sections()[index];
        ResolveLongName(section, index, headers.Header(), file);
        const std::uint64_t mapped = std::max(section.VirtualSize, section.SizeOfRawData);
        std::uint64_t raw = 0;
        if (section.VirtualAddress < view.size())
            raw = std::min<std::uint64_t>(AlignUp(mapped, fileAlignment), view.size() - section.VirtualAddress);
        if (section.VirtualSize == 0) section.VirtualSize = section.SizeOfRawData;
        section.SizeOfRawData = static_cast<std::uint32_t>(raw);
        section.PointerToRawData = raw != 0 ? section.VirtualAddress : 0;
        view.Write(table + index * sizeof(SectionHeader), section);
    }
}

}  // namespace

std::optional<DiskImage> MakeDiskImage(ByteView memory, std::uint64_t base, ByteView file) {
    const auto chosen = ChooseHeaders(memory, file);
    if (!chosen) return std::nullopt;
    const auto headers = PeImage::Parse(ByteView(chosen->bytes), Layout::Image);
    if (!headers) return std::nullopt;

    std::uint64_t size = memory.size();
    if (headers->SizeOfImage() != 0) size = std::min<std::uint64_t>(size, headers->SizeOfImage());
    size = std::max<std::uint64_t>(size, chosen->bytes.size());
    DiskImage image;
    image.bytes = Copy(memory, size);
    image.bytes.resize(static_cast<std::size_t>(size));
    std::copy(chosen->bytes.begin(), chosen->bytes.end(), image.bytes.begin());
    image.headers = chosen->source;
    image.is64 = headers->Is64();
    image.isDll = (headers->Header().Characteristics & kFileIsDll) != 0;

    std::uint64_t firstSection = size;
    for (const SectionHeader& section : headers->Sections())
        if (section.VirtualAddress != 0) firstSection = std::min<std::uint64_t>(firstSection, section.VirtualAddress);
    const std::uint32_t fileAlignment = RealignedFileAlignment(*headers);
    const MutableByteView view{std::span(image.bytes)};
    if (headers->Is64()) FixOptionalHeader<OptionalHeader64>(view, *headers, base, fileAlignment, firstSection);
    else FixOptionalHeader<OptionalHeader32>(view, *headers, base, fileAlignment, firstSection);
    FixFileHeader(view, *headers);
    FixSectionTable(view, *headers, fileAlignment, file);
    return image;
}

}  // namespace corvalent::pe
