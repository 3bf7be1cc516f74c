#include "pe/code_ranges.h"

#include <algorithm>

namespace corvalent::pe {

std::vector<DirectoryRange> BuildDirectoryList(const PeImage& image) {
    std::vector<DirectoryRange> directories;
    for (std::uint32_t i = 0; i < kDirectoryCount; ++i) {
        if (i == kSecurityDirectory) continue;  // its "address" is a file offset
        const DataDirectory& directory = image.Directory(i);
        if (directory.VirtualAddress != 0 && directory.Size != 0)
            directories.push_back({directory.VirtualAddress, directory.Size});
    }
    std::stable_sort(directories.begin(), directories.end(),
                     [](const DirectoryRange& a, const DirectoryRange& b) { return a.address < b.address; });
    return directories;
}

std::vector<CodeRange> SplitSection(std::uint32_t start, std::uint32_t length,
                                    const std::vector<DirectoryRange>& directories, std::uint32_t imageSize) {
    std::vector<CodeRange> ranges;
    // Positions stay 64-bit: a section or directory may end beyond 4 GiB, and
    // nothing past the image's end is compared, so every range fits 32 bits.
    std::uint64_t current = start;
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{start} + length, imageSize);
    for (const DirectoryRange& directory : directories) {
        const std::uint64_t directoryStart = directory.address;
        const std::uint64_t directoryEnd = directoryStart + directory.size;
        if (directoryStart >= end) break;
        if (directoryEnd <= current) continue;
        if (directoryStart > current)
            ranges.push_back({static_cast<std::uint32_t>(current), static_cast<std::uint32_t>(directoryStart - current)});
        current = std::max(current, directoryEnd);
    }
    if (current < end) ranges.push_back({static_cast<std::uint32_t>(current), static_cast<std::uint32_t>(end - current)});
    return ranges;
}

}  // namespace corvalent::pe
