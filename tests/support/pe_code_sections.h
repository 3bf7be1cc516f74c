#pragma once
// The executable sections of a PE32 or PE32+ file on disk.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pe/pe_image.h"
#include "support/host_files.h"

namespace corvalent::testing {

struct CodeSection {
    std::uint32_t file_offset = 0;  // where `bytes` start in the file
    std::vector<std::uint8_t> bytes;
};

// Nothing when the file is missing or is not a PE image.
inline std::vector<CodeSection> ReadCodeSections(const std::string& path) {
    const std::vector<std::uint8_t> file = ReadHostFile(path);
    std::vector<CodeSection> sections;
    const auto image = pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File);
    if (!image) return sections;
    for (const pe::SectionHeader& section : image->Sections()) {
        if ((section.Characteristics & pe::kSectionExecute) == 0) continue;
        const std::uint32_t size = section.VirtualSize != 0 ? std::min(section.VirtualSize, section.SizeOfRawData)
                                                             : section.SizeOfRawData;
        const auto bytes = pe::ByteView(file).Sub(section.PointerToRawData, size);
        if (!bytes) continue;
        sections.push_back({section.PointerToRawData, {bytes->span().begin(), bytes->span().end()}});
    }
    return sections;
}

}  // namespace corvalent::testing
