#pragma once
// Instruction length decoder for x86 code (32-bit and 64-bit modes): reports
// an instruction's length and its parts without allocating, and never reads
// beyond the bytes it is given (at most 15).

#include <cstdint>
#include <span>

#include "disasm/disassembler.h"  // CodeMode

namespace corvalent::disasm {

// Flag bits of DecodedInstruction::flags.
inline constexpr std::uint32_t F_MODRM = 0x00000001;
inline constexpr std::uint32_t F_SIB = 0x00000002;
inline constexpr std::uint32_t F_IMM8 = 0x00000004;
inline constexpr std::uint32_t F_IMM16 = 0x00000008;
inline constexpr std::uint32_t F_IMM32 = 0x00000010;
inline constexpr std::uint32_t F_IMM64 = 0x00000020;
inline constexpr std::uint32_t F_DISP8 = 0x00000040;
inline constexpr std::uint32_t F_DISP16 = 0x00000080;
inline constexpr std::uint32_t F_RELATIVE = 0x00000100;  // the immediate is a jump or call displacement
inline constexpr std::uint32_t F_DISP32 = 0x00000200;
inline constexpr std::uint32_t F_RIP_RELATIVE = 0x00000400;  // 64-bit mode: [rip + disp32]
inline constexpr std::uint32_t F_PREFIX_REX = 0x00001000;
inline constexpr std::uint32_t F_VEX = 0x00002000;  // VEX, EVEX or XOP encoded
inline constexpr std::uint32_t F_IMM2 = 0x00004000;  // a second immediate stands in imm2
inline constexpr std::uint32_t F_ERROR = 0x80000000;  // not a valid instruction; len is 0

// The parts of one decoded instruction. Every field the instruction lacks is 0.
struct DecodedInstruction {
    std::uint8_t len = 0;
    std::uint8_t p_rep = 0;   // F2 or F3
    std::uint8_t p_lock = 0;  // F0
    std::uint8_t p_seg = 0;   // 26, 2E, 36, 3E, 64 or 65
    std::uint8_t p_66 = 0;    // operand-size prefix
    std::uint8_t p_67 = 0;    // address-size prefix
    std::uint8_t rex = 0;     // 64-bit mode: the REX byte
    std::uint8_t rex_w = 0, rex_r = 0, rex_x = 0, rex_b = 0;
    std::uint8_t opcode = 0;   // first opcode byte after the prefixes (0F for two-byte opcodes)
    std::uint8_t opcode2 = 0;  // the byte after 0F
    // The byte after 0F 38 or 0F 3A; for 3DNow! (0F 0F) the operation byte
    // that ends the instruction (also in imm).
    std::uint8_t opcode3 = 0;
    // VEX, EVEX and XOP: the prefix's first byte (C4, C5, 62 or 8F) and the
    // opcode map it selects (1 = 0F, 2 = 0F 38, 3 = 0F 3A, 5 and 6 for EVEX,
    // 8 to 10 for XOP); `opcode` is then the byte after the prefix.
    std::uint8_t vex_prefix = 0, vex_map = 0;
    std::uint8_t modrm = 0, modrm_mod = 0, modrm_reg = 0, modrm_rm = 0;
    std::uint8_t sib = 0, sib_scale = 0, sib_index = 0, sib_base = 0;
    // Immediate or relative operand; 8- and 16-bit values stand in the low
    // bytes, not sign-extended. For A0-A3 the memory address.
    std::uint64_t imm = 0;
    // Second immediate (F_IMM2): ENTER's nesting level, the selector of a far
    // pointer (9A, EA), the second byte of EXTRQ/INSERTQ.
    std::uint16_t imm2 = 0;
    // Displacement; an 8-bit one stands in the low byte, not sign-extended.
    std::uint32_t disp = 0;
    std::uint32_t flags = 0;
};

// Decodes the instruction at the start of `code`. Returns its length (equal
// to `out.len`), or 0 when the bytes are not a valid instruction or the
// instruction does not fit in `code`. `out` is reset by every call.
std::uint32_t Decode(std::span<const std::uint8_t> code, CodeMode mode, DecodedInstruction& out);

}  // namespace corvalent::disasm
