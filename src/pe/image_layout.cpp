#include "pe/image_layout.h"

#include <algorithm>
#include <cstring>

#include "pe/pe_image.h"

namespace corvalent::pe {
namespace {

// Larger images are refused rather than allocated: no real module comes near.
constexpr std::uint64_t kMaxImageSize = 0x40000000;
// Raw data positions count in disk sectors, whatever FileAlignment says.
constexpr std::uint64_t kSectorMask = 0x1FF;

// Copies file[from, from + length) to image[to, ...), as far as both reach;
// what the file lacks stays zero.
void CopyClamped(ByteView file, std::uint64_t from, std::uint64_t length, std::vector<std::uint8_t>& image,
                 std::uint64_t to) {
    if (from >= file.size() || to >= image.size()) return;
    length = std::min({length, file.size() - from, image.size() - to});
    std::memcpy(image.data() + to, file.data() + from, static_cast<std::size_t>(length));
}

bool LayOutSection(ByteView file, const SectionHeader& section, std::vector<std::uint8_t>& image) {
    const std::uint64_t virtualSize = section.VirtualSize != 0 ? section.VirtualSize : section.SizeOfRawData;
    const std::uint64_t mapSize = RoundUp(virtualSize, kPageSize);
    const std::uint64_t end = std::uint64_t{section.VirtualAddress} + mapSize;
    if (end > image.size()) return false;  // the loader refuses such an image

    const std::uint64_t fileStart = section.PointerToRawData & ~kSectorMask;
    std::uint64_t fileSize = RoundUp(std::uint64_t{section.SizeOfRawData} + (section.PointerToRawData & kSectorMask),
                                     kSectorMask + 1);
    fileSize = std::min(fileSize, mapSize);
    if (section.PointerToRawData == 0 || fileSize == 0) return true;
    if (section.PointerToRawData >= file.size() || fileStart + fileSize > RoundUp(file.size(), kSectorMask + 1))
        return false;  // truncated file
    CopyClamped(file, fileStart, fileSize, image, section.VirtualAddress);
    return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> LayOutAsImage(ByteView file) {
    const auto pe = PeImage::Parse(file, Layout::File);
    if (!pe || pe->SizeOfImage() == 0 || pe->SizeOfImage() > kMaxImageSize) return std::nullopt;
    std::vector<std::uint8_t> image(RoundUp(pe->SizeOfImage(), kPageSize), 0);

    if (pe->SectionAlignment() < kPageSize) {
        // Sections below page alignment: the file is mapped as it stands.
        if (pe->FileAlignment() != pe->SectionAlignment()) return std::nullopt;
        for (const SectionHeader& section : pe->Sections())
            if (section.VirtualAddress != section.PointerToRawData) return std::nullopt;
        CopyClamped(file, 0, file.size(), image, 0);
        return image;
    }

    CopyClamped(file, 0, pe->SizeOfHeaders(), image, 0);
    for (const SectionHeader& section : pe->Sections())
        if (!LayOutSection(file, section, image)) return std::nullopt;
    return image;
}

}  // namespace corvalent::pe
