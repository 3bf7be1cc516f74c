#include "support/pe_builder.h"

#include <map>

namespace corvalent::testing {

std::vector<std::uint8_t> BuildExportSection(std::uint32_t rva, std::uint32_t ordinalBase,
                                             const std::vector<ExportShape>& exports, std::uint32_t& directorySize) {
    // Layout: directory, function table, name table, ordinal table, texts.
    const auto count = static_cast<std::uint32_t>(exports.size());
    std::uint32_t named = 0;
    for (const ExportShape& shape : exports) named += shape.name.empty() ? 0 : 1;
    const std::uint32_t functions = sizeof(pe::ExportDirectory);
    const std::uint32_t names = functions + count * 4;
    const std::uint32_t ordinals = names + named * 4;
    std::uint32_t text = ordinals + named * 2;

    std::vector<std::uint8_t> bytes(text, 0);
    const auto addText = [&](const std::string& value) {
        const std::uint32_t at = text;
        bytes.insert(bytes.end(), value.begin(), value.end());
        bytes.push_back(0);
        text += static_cast<std::uint32_t>(value.size() + 1);
        return rva + at;
    };
    std::uint32_t nameIndex = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const ExportShape& shape = exports[i];
        const std::uint32_t functionRva = shape.forwarder.empty() ? shape.rva : addText(shape.forwarder);
        PeBuilder::Put<std::uint32_t>(bytes, functions + i * 4, functionRva);
        if (shape.name.empty()) continue;
        PeBuilder::Put<std::uint32_t>(bytes, names + nameIndex * 4, addText(shape.name));
        PeBuilder::Put<std::uint16_t>(bytes, ordinals + nameIndex * 2, static_cast<std::uint16_t>(i));
        ++nameIndex;
    }
    pe::ExportDirectory directory{};
    directory.Base = ordinalBase;
    directory.NumberOfFunctions = count;
    directory.NumberOfNames = named;
    directory.AddressOfFunctions = rva + functions;
    directory.AddressOfNames = rva + names;
    directory.AddressOfNameOrdinals = rva + ordinals;
    PeBuilder::Put(bytes, 0, directory);
    directorySize = static_cast<std::uint32_t>(bytes.size());
    return bytes;
}

std::vector<std::uint8_t> BuildRelocationSection(const std::vector<std::uint32_t>& rvas) {
    std::map<std::uint32_t, std::vector<std::uint16_t>> pages;
    for (const std::uint32_t rva : rvas) pages[rva & ~0xFFFu].push_back(static_cast<std::uint16_t>(0x3000 | (rva & 0xFFF)));
    std::vector<std::uint8_t> bytes;
    for (auto& [page, entries] : pages) {
        if (entries.size() % 2 != 0) entries.push_back(0);  // blocks stay 4-byte aligned
        const std::size_t at = bytes.size();
        PeBuilder::Put<std::uint32_t>(bytes, at, page);
        PeBuilder::Put<std::uint32_t>(bytes, at + 4, static_cast<std::uint32_t>(8 + 2 * entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) PeBuilder::Put(bytes, at + 8 + 2 * i, entries[i]);
    }
    return bytes;
}

}  // namespace corvalent::testing
