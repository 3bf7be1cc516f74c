#include "views/disasm_rows.h"

#include <algorithm>

#include "core/format.h"
#include "disasm/length_decoder.h"
#include "discovery/module_list.h"

namespace corvalent::views {

std::vector<DisasmLine> DisassembleLines(const TModule& module, std::span<const std::uint8_t> code,
                                         std::uint32_t length, std::uint64_t startAddress,
                                         const disasm::Disassembler& disassembler, disasm::CodeMode mode) {
    std::vector<DisasmLine> lines;
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::size_t>(length, code.size()));
    for (std::uint32_t position = 0; position < end;) {
        const auto rest = code.subspan(position);
        disasm::DecodedInstruction decoded{};
        std::uint32_t size = disasm::Decode(rest, mode, decoded);
        if (size == 0 || size > rest.size()) size = 1;
        const auto bytes = rest.first(size);
        DisasmLine line;
        line.texts[0] = FormatAddress(module, startAddress + position, true);
        for (const std::uint8_t byte : bytes) line.texts[1] += Format("%.2x ", byte);
        const auto instruction = disassembler.Disassemble(bytes, startAddress + position);
        line.texts[2] = instruction ? instruction->text : "???";
        line.row = {position, size, instruction ? disasm::DisassemblyStyle(*instruction) : std::uint8_t{1}};
        lines.push_back(std::move(line));
        position += size;
    }
    return lines;
}

RowPaint DisassemblyPaint(std::uint8_t style) {
    RowPaint paint;
    switch (style) {
    case 0: paint.bold = true; break;
    case 2: paint.text = MakeRgb(0, 0, 128); paint.bold = true; break;
    case 3: paint.text = kRed; break;
    case 4: paint.text = MakeRgb(200, 128, 0); break;
    case 5: paint.text = kBlue; break;
    case 6: paint.text = kLime; break;
    default: break;
    }
    return paint;
}

ByteRange MarkedBytes(std::span<const TDisasmRow> selected) {
    if (selected.empty()) return {};
    ByteRange range{selected.front().Offset, 0};
    for (const TDisasmRow& row : selected) range.length += row.Length;
    return range;
}

}  // namespace corvalent::views
