#include "pe/export_table.h"

namespace corvalent::pe {

std::optional<ExportTable> ExportTable::Read(const PeImage& image) {
    const DataDirectory& location = image.Directory(kExportDirectory);
    if (location.VirtualAddress == 0) return std::nullopt;
    const auto directory = image.ReadRva<ExportDirectory>(location.VirtualAddress);
    if (!directory) return std::nullopt;
    return ExportTable(image, location, *directory);
}

std::optional<std::string_view> ExportTable::NameAt(std::uint32_t nameIndex) const {
    if (nameIndex >= directory_.NumberOfNames) return std::nullopt;
    const auto nameRva = image_.ReadRva<std::uint32_t>(directory_.AddressOfNames + std::uint64_t{nameIndex} * 4);
    if (!nameRva) return std::nullopt;
    return image_.CStringPrefixAtRva(*nameRva, kMaxNameLength);
}

std::optional<std::uint16_t> ExportTable::FunctionIndexAt(std::uint32_t nameIndex) const {
    if (nameIndex >= directory_.NumberOfNames) return std::nullopt;
    return image_.ReadRva<std::uint16_t>(directory_.AddressOfNameOrdinals + std::uint64_t{nameIndex} * 2);
}

std::optional<std::uint32_t> ExportTable::FunctionRvaAt(std::uint32_t functionIndex) const {
    if (functionIndex >= directory_.NumberOfFunctions) return std::nullopt;
    return image_.ReadRva<std::uint32_t>(directory_.AddressOfFunctions + std::uint64_t{functionIndex} * 4);
}

bool ExportTable::IsForwarder(std::uint32_t rva) const {
    return rva >= location_.VirtualAddress &&
           std::uint64_t{rva} <= std::uint64_t{location_.VirtualAddress} + location_.Size;
}

std::optional<std::string_view> ExportTable::ForwarderText(std::uint32_t rva) const {
    if (!IsForwarder(rva)) return std::nullopt;
    return image_.CStringAtRva(rva, 512);
}

std::optional<std::uint32_t> ExportTable::FunctionIndexOfName(std::string_view name) const {
    if (nameIndex_) {
        const auto found = nameIndex_->find(name);
        if (found == nameIndex_->end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::uint32_t> found;
    for (std::uint32_t i = 0; i < directory_.NumberOfNames; ++i) {
        const auto candidate = NameAt(i);
        if (!candidate) break;  // the rest of the table is not there
        if (*candidate != name) continue;
        const auto index = FunctionIndexAt(i);
        if (!index) break;
        found = *index;
    }
    return found;
}

void ExportTable::IndexNames() {
    std::unordered_map<std::string_view, std::uint32_t> index;
    for (std::uint32_t i = 0; i < directory_.NumberOfNames; ++i) {
        const auto name = NameAt(i);
        const auto functionIndex = name ? FunctionIndexAt(i) : std::nullopt;
        if (!functionIndex) break;  // as the walk: the rest of the table is not there
        index[*name] = *functionIndex;  // a later equal name replaces an earlier one
    }
    nameIndex_ = std::move(index);
}

std::optional<std::uint32_t> ExportTable::FunctionIndexOfOrdinal(std::uint32_t ordinal) const {
    if (ordinal < directory_.Base) return std::nullopt;
    return ordinal - directory_.Base;
}

std::optional<ForwarderTarget> SplitForwarder(std::string_view text) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return ForwarderTarget{text.substr(0, dot), text.substr(dot + 1)};
}

}  // namespace corvalent::pe
