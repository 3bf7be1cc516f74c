#pragma once
// The parts of a code section that are compared byte for byte: the section
// without the image's data directories that lie in it.

#include <cstdint>
#include <vector>

#include "pe/pe_image.h"

namespace corvalent::pe {

struct DirectoryRange {
    std::uint32_t address = 0;  // relative to the module base
    std::uint32_t size = 0;
};

// The data directories whose address and size are both set, by address ascending.
std::vector<DirectoryRange> BuildDirectoryList(const PeImage& image);

struct CodeRange {
    std::uint32_t start = 0;  // relative to the module base
    std::uint32_t length = 0;
};

// Covers exactly the bytes of [start, start + length) that lie in none of the
// directories [address, address + size) and before `imageSize`.
std::vector<CodeRange> SplitSection(std::uint32_t start, std::uint32_t length,
                                    const std::vector<DirectoryRange>& directories, std::uint32_t imageSize);

}  // namespace corvalent::pe
