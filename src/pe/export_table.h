#pragma once
// Checked reading of an image's export directory: names, ordinals, function
// RVAs and forwarders.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "pe/pe_image.h"

namespace corvalent::pe {

class ExportTable {
public:
    // Nothing when the image has no export directory or it cannot be read.
    static std::optional<ExportTable> Read(const PeImage& image);

    std::uint32_t OrdinalBase() const { return directory_.Base; }
    std::uint32_t NumberOfNames() const { return directory_.NumberOfNames; }
    std::uint32_t NumberOfFunctions() const { return directory_.NumberOfFunctions; }

    // Longer export names are cut to this many characters (C++ names mangled
    // by MinGW may run longer); the walks go on past them.
    static constexpr std::size_t kMaxNameLength = 4096;

    // Entries of the three tables; nothing where an entry lies outside the image.
    std::optional<std::string_view> NameAt(std::uint32_t nameIndex) const;
    std::optional<std::uint16_t> FunctionIndexAt(std::uint32_t nameIndex) const;
    std::optional<std::uint32_t> FunctionRvaAt(std::uint32_t functionIndex) const;

    // A function RVA inside the export directory (both ends included) is a
    // forwarder: it points at a text such as "NTDLL.RtlAllocateHeap".
    bool IsForwarder(std::uint32_t rva) const;
    std::optional<std::string_view> ForwarderText(std::uint32_t rva) const;

    // The function index of an exported name (exact comparison; when a name
    // occurs twice the last occurrence wins), or of an ordinal.
    std::optional<std::uint32_t> FunctionIndexOfName(std::string_view name) const;
    std::optional<std::uint32_t> FunctionIndexOfOrdinal(std::uint32_t ordinal) const;

    // Reads the name table once so that later name look-ups need no walk.
    void IndexNames();

private:
    ExportTable(const PeImage& image, const DataDirectory& location, const ExportDirectory& directory)
        : image_(image), location_(location), directory_(directory) {}

    PeImage image_;
    DataDirectory location_;
    ExportDirectory directory_;
    std::optional<std::unordered_map<std::string_view, std::uint32_t>> nameIndex_;
};

// "NTDLL.RtlAllocateHeap" -> {"NTDLL", "RtlAllocateHeap"}, split at the first
// dot; nothing without a dot.
struct ForwarderTarget {
    std::string_view library;
    std::string_view function;
};
std::optional<ForwarderTarget> SplitForwarder(std::string_view text);

}  // namespace corvalent::pe
