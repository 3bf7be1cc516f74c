// Runs in every lane: proves Capstone is linked for that target.
#include "disasm/disassembler.h"

#include <gtest/gtest.h>

#include <array>

namespace corvalent::disasm {
namespace {

TEST(DisassemblerSmoke, RelativeJumpShowsItsTargetAddress) {
    // E9 rel32 at 0x401000: target = 0x401000 + 5 + 0x1000.
    constexpr std::array<std::uint8_t, 5> jump{0xE9, 0x00, 0x10, 0x00, 0x00};
    for (const CodeMode mode : {CodeMode::x86_32, CodeMode::x86_64}) {
        const Disassembler disassembler(mode);
        const auto instruction = disassembler.Disassemble(jump, 0x401000);
        ASSERT_TRUE(instruction.has_value());
        EXPECT_EQ(instruction->length, 5u);
        EXPECT_EQ(instruction->text, "jmp 0x402005");
    }
}

}  // namespace
}  // namespace corvalent::disasm
