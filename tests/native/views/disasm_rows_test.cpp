// The disassembly view's rows: offsets, lengths, texts and colour classes of
// real instructions, a byte no instruction starts with, the last instruction
// running past the shown bytes, and the bytes selected rows mark.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "discovery/exports.h"
#include "discovery/process.h"
#include "views/disasm_rows.h"

namespace corvalent::testing {
namespace {

TEST(DisasmRows, InstructionsWithTheirBytesTextsAndStyles) {
    TProcess process;
    TModule module;
    module.Owner = &process;
    module.Name = "code.dll";
    module.Base = 0x10000000;
    module.Size = 0x1000;
    TExportList exports;
    exports.Add({0x1001, 1, "Entry", false});
    module.Exports = &exports;
    // push ebp / call +0 / jmp +0 / je +0 / ret / int3 / mov eax, 1 (runs past the shown 12 bytes)
    const std::vector<std::uint8_t> code = {0x55, 0xE8, 0, 0, 0, 0, 0xEB, 0x00, 0x74, 0x00, 0xC3, 0xCC,
                                            0xB8, 1, 0, 0, 0};
    const disasm::Disassembler disassembler(disasm::CodeMode::x86_32);
    const auto lines =
        views::DisassembleLines(module, code, 13, 0x10001000, disassembler, disasm::CodeMode::x86_32);
    ASSERT_EQ(lines.size(), 7u);
    struct Expected {
        std::uint32_t offset;
        std::uint32_t length;
        std::uint8_t style;
        const char* address;
        const char* hex;
    };
    const Expected expected[] = {
        {0, 1, 1, "code.dll [0x10001000]", "55 "},          {1, 5, 2, "code.dll->Entry", "E8 00 00 00 00 "},
        {6, 2, 3, "code.dll [0x10001006]", "EB 00 "},       {8, 2, 4, "code.dll [0x10001008]", "74 00 "},
        {10, 1, 5, "code.dll [0x1000100A]", "C3 "},         {11, 1, 6, "code.dll [0x1000100B]", "CC "},
        {12, 5, 1, "code.dll [0x1000100C]", "B8 01 00 00 00 "},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].row.Offset, expected[i].offset);
        EXPECT_EQ(lines[i].row.Length, expected[i].length);
        EXPECT_EQ(lines[i].row.Style, expected[i].style);
        EXPECT_EQ(lines[i].texts[0], expected[i].address);
        EXPECT_EQ(lines[i].texts[1], expected[i].hex);
    }
    EXPECT_EQ(lines[1].texts[2], "call 0x10001006");
    EXPECT_EQ(lines[0].texts[2], "push ebp");
}

TEST(DisasmRows, ABytePatternNoInstructionStartsWithCountsAsOneByte) {
    TProcess process;
    process.Is64Bit = true;
    TModule module;
    module.Owner = &process;
    module.Name = "code64.dll";
    const std::vector<std::uint8_t> code = {0x06, 0xC3};  // push es does not exist in 64-bit code
    const disasm::Disassembler disassembler(disasm::CodeMode::x86_64);
    const auto lines = views::DisassembleLines(module, code, 2, 0x7FF800001000, disassembler, disasm::CodeMode::x86_64);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].row.Length, 1u);
    EXPECT_EQ(lines[0].texts[2], "???");
    EXPECT_EQ(lines[1].texts[0], "code64.dll [0x00007FF800001001]");
    EXPECT_EQ(lines[1].row.Style, 5);
}

TEST(DisasmRows, PaintsAndMarkedBytes) {
    EXPECT_EQ(views::DisassemblyPaint(2), (views::RowPaint{views::MakeRgb(0, 0, 128), std::nullopt, true}));
    EXPECT_EQ(views::DisassemblyPaint(3).text, views::kRed);
    EXPECT_EQ(views::DisassemblyPaint(4).text, views::MakeRgb(200, 128, 0));
    EXPECT_EQ(views::DisassemblyPaint(5).text, views::kBlue);
    EXPECT_EQ(views::DisassemblyPaint(6).text, views::kLime);
    EXPECT_EQ(views::DisassemblyPaint(1), views::RowPaint{});

    const std::array<views::TDisasmRow, 2> rows2and3 = {{{1, 5, 2}, {6, 2, 3}}};
    EXPECT_EQ(views::MarkedBytes(rows2and3), (views::ByteRange{1, 7}));
    EXPECT_EQ(views::MarkedBytes({}), views::ByteRange{});
}

}  // namespace
}  // namespace corvalent::testing
