#pragma once
// The disassembly view's rows: one per instruction of a module copy, with
// its address (the export's name where one starts there), its bytes and its
// text, and the row record that ties it to its bytes in the hex view.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "disasm/disassembler.h"
#include "discovery/module.h"
#include "views/row_paint.h"

namespace corvalent::views {

struct TDisasmRow {
    std::uint32_t Offset = 0;  // from the first decoded byte; the same position in the hex view
    std::uint32_t Length = 0;
    std::uint8_t Style = 1;    // the colour class of the "Disassembly" column
};

struct DisasmLine {
    std::array<std::string, 3> texts;  // "Address", "Hex-Dump", "Disassembly"
    TDisasmRow row;
};

// The instructions that start in the first `length` bytes of `code`, the
// first shown at `startAddress`. `code` may go on past `length` (the rest of
// the module copy): the last instruction may end there, never beyond `code`.
// A length the decoder cannot give counts as one byte.
std::vector<DisasmLine> DisassembleLines(const TModule& module, std::span<const std::uint8_t> code,
                                         std::uint32_t length, std::uint64_t startAddress,
                                         const disasm::Disassembler& disassembler, disasm::CodeMode mode);

// The "Disassembly" column's paint for a style: navy bold calls, red jumps,
// orange other branches, blue returns, lime system instructions.
RowPaint DisassemblyPaint(std::uint8_t style);

struct ByteRange {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    bool operator==(const ByteRange&) const = default;
};
// The bytes the selected rows (in list order) mark in the hex view: from the
// first one's offset over the lengths of all of them.
ByteRange MarkedBytes(std::span<const TDisasmRow> selected);

}  // namespace corvalent::views
