/*
 * Pins down what Decode reports for single x86 instructions in 32-bit and 64-bit mode: the length,
 * the opcode and operand fields, the flags and the errors. One table of valid encodings feeds
 * three tests, which decode each entry alone, with other bytes behind it, and cut short at each
 * smaller size. Further tests cover the 15-byte limit, the prefix and bit fields that the table
 * does not compare, and encodings that one or both modes must reject. The last test needs no
 * expected values: it decodes random windows at full size and checks shorter copies against that
 * result.
 */
#include "disasm/length_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "native/disasm/random_code.h"

namespace corvalent::disasm {
namespace {

constexpr CodeMode k32 = CodeMode::x86_32;
constexpr CodeMode k64 = CodeMode::x86_64;

using Bytes = std::vector<std::uint8_t>;

// The fields callers read, compared as one value.
struct Fields {
    // The zero defaults let a case name just its nonzero fields, and the fields it leaves out are
    // still checked to be zero. A ModR/M byte of 00, for instance, appears in a case only as
    // F_MODRM.
    std::uint32_t len = 0;
    std::uint8_t opcode = 0, opcode2 = 0, opcode3 = 0, vex_map = 0, modrm = 0, sib = 0;
    std::uint32_t disp = 0;
    std::uint64_t imm = 0;
    std::uint16_t imm2 = 0;
    std::uint32_t flags = 0;
    // Compares flags as a whole, so an unexpected extra flag fails a case just as a lacking one
    // does.
    bool operator==(const Fields&) const = default;
};

// Gives readable failure messages. The unary plus turns the 8-bit fields into int, as a stream
// would otherwise write them as characters. Every number is in hexadecimal, the length included,
// so a length of 15 shows as f.
void PrintTo(const Fields& f, std::ostream* os) {
    *os << std::hex << "{len " << f.len << ", opcode " << +f.opcode << ' ' << +f.opcode2 << ' ' << +f.opcode3
        << ", vex_map " << +f.vex_map << ", modrm " << +f.modrm << ", sib " << +f.sib << ", disp " << f.disp
        << ", imm " << f.imm << ", imm2 " << f.imm2 << ", flags " << f.flags << '}';
}

// The values are matched to the members of Fields by position, so the order here must follow the
// declaration. Swapping two fields of the same type would still compile and would compare the
// wrong values.
Fields FieldsOf(const DecodedInstruction& d) {
    return {d.len, d.opcode, d.opcode2, d.opcode3, d.vex_map, d.modrm, d.sib, d.disp, d.imm, d.imm2, d.flags};
}

// Decodes into a fresh structure and also checks that the returned length equals the stored one.
// That holds for failures too, where both are expected to be 0, so the tests that use this helper
// need not look at the return value themselves.
Fields DecodeFields(std::span<const std::uint8_t> code, CodeMode mode) {
    DecodedInstruction decoded;
    const std::uint32_t length = Decode(code, mode, decoded);
    EXPECT_EQ(length, decoded.len);
    return FieldsOf(decoded);
}

// A failed decode must leave nothing behind but the error flag: length, opcode, displacement and
// immediates are all expected to be zero, even when the input broke off after some of them had
// been read.
const Fields kError{.flags = F_ERROR};

// One encoding with its mode and the fields it must give; the name serves to identify the row in a
// failure message.
struct Case {
    const char* name;
    CodeMode mode;
    Bytes bytes;
    Fields expected;
};

// Holds exactly one complete instruction per row, without spare bytes, because the truncation test
// expects every shorter piece of a row to fail. The stated length therefore equals the number of
// bytes. For FF 24 85 and four more bytes, ModR/M 24 has mod 0 and rm 4, so a SIB byte follows;
// SIB 85 has base 5, which with mod 0 calls for a 32-bit displacement. That makes 1 + 1 + 1 + 4 =
// 7 bytes.
const std::vector<Case>& ValidCases() {
    // Displacements and immediates are expected as raw little-endian values, zero-extended, so
    // whoever computes an address must extend the sign. E9 FB FF FF FF gives 0xFFFFFFFB, which
    // means -5; added to the end of the 5-byte jump, it leads back to the jump's own start. The
    // absolute address in the A1 forms counts as an immediate, not as a displacement. For VEX,
    // EVEX and XOP, the opcode field holds the byte after the prefix, the map goes to vex_map, and
    // opcode2 and opcode3 stay zero.
    static const std::vector<Case> cases{
        // Hook-shaped instructions in 32-bit code.
        {"call [disp32]", k32, {0xFF, 0x15, 0x78, 0x56, 0x34, 0x12},
         {.len = 6, .opcode = 0xFF, .modrm = 0x15, .disp = 0x12345678, .flags = F_MODRM | F_DISP32}},
        {"jmp [disp32]", k32, {0xFF, 0x25, 0x00, 0x10, 0x40, 0x00},
         {.len = 6, .opcode = 0xFF, .modrm = 0x25, .disp = 0x401000, .flags = F_MODRM | F_DISP32}},
        {"call rel32", k32, {0xE8, 0x10, 0x00, 0x00, 0x00},
         {.len = 5, .opcode = 0xE8, .imm = 0x10, .flags = F_IMM32 | F_RELATIVE}},
        {"jmp rel32 backwards", k32, {0xE9, 0xFB, 0xFF, 0xFF, 0xFF},
         {.len = 5, .opcode = 0xE9, .imm = 0xFFFFFFFB, .flags = F_IMM32 | F_RELATIVE}},
        {"jmp rel8 is not sign-extended", k32, {0xEB, 0xFE},
         {.len = 2, .opcode = 0xEB, .imm = 0xFE, .flags = F_IMM8 | F_RELATIVE}},
        {"jne rel8", k32, {0x75, 0x05}, {.len = 2, .opcode = 0x75, .imm = 0x05, .flags = F_IMM8 | F_RELATIVE}},
        {"loop rel8", k32, {0xE2, 0xFC}, {.len = 2, .opcode = 0xE2, .imm = 0xFC, .flags = F_IMM8 | F_RELATIVE}},
        {"je rel32", k32, {0x0F, 0x84, 0x00, 0x01, 0x00, 0x00},
         {.len = 6, .opcode = 0x0F, .opcode2 = 0x84, .imm = 0x100, .flags = F_IMM32 | F_RELATIVE}},
        {"call rel16 under 66", k32, {0x66, 0xE8, 0x34, 0x12},
         {.len = 4, .opcode = 0xE8, .imm = 0x1234, .flags = F_IMM16 | F_RELATIVE}},
        {"push imm32", k32, {0x68, 0x78, 0x56, 0x34, 0x12}, {.len = 5, .opcode = 0x68, .imm = 0x12345678, .flags = F_IMM32}},
        {"ret", k32, {0xC3}, {.len = 1, .opcode = 0xC3}},
        {"int3", k32, {0xCC}, {.len = 1, .opcode = 0xCC}},
        {"ret imm16", k32, {0xC2, 0x08, 0x00}, {.len = 3, .opcode = 0xC2, .imm = 8, .flags = F_IMM16}},
        {"inc eax", k32, {0x40}, {.len = 1, .opcode = 0x40}},
        {"mov eax, [moffs32]", k32, {0xA1, 0x00, 0x10, 0x40, 0x00},
         {.len = 5, .opcode = 0xA1, .imm = 0x401000, .flags = F_IMM32}},
        {"mov ecx, [disp32]", k32, {0x8B, 0x0D, 0x44, 0x33, 0x22, 0x11},
         {.len = 6, .opcode = 0x8B, .modrm = 0x0D, .disp = 0x11223344, .flags = F_MODRM | F_DISP32}},
        {"mov eax, [ebp + disp32]", k32, {0x8B, 0x85, 0x00, 0xF0, 0xFF, 0xFF},
         {.len = 6, .opcode = 0x8B, .modrm = 0x85, .disp = 0xFFFFF000, .flags = F_MODRM | F_DISP32}},
        {"call [eax + disp8]", k32, {0xFF, 0x50, 0x08},
         {.len = 3, .opcode = 0xFF, .modrm = 0x50, .disp = 8, .flags = F_MODRM | F_DISP8}},
        {"call [eax + disp32]", k32, {0xFF, 0x90, 0x00, 0x01, 0x00, 0x00},
         {.len = 6, .opcode = 0xFF, .modrm = 0x90, .disp = 0x100, .flags = F_MODRM | F_DISP32}},
        {"mov eax, [esp + disp8]", k32, {0x8B, 0x44, 0x24, 0x08},
         {.len = 4, .opcode = 0x8B, .modrm = 0x44, .sib = 0x24, .disp = 8, .flags = F_MODRM | F_SIB | F_DISP8}},
        {"jmp [eax*4 + table]: SIB base 5 with mod 0 takes disp32", k32, {0xFF, 0x24, 0x85, 0x00, 0x10, 0x40, 0x00},
         {.len = 7, .opcode = 0xFF, .modrm = 0x24, .sib = 0x85, .disp = 0x401000, .flags = F_MODRM | F_SIB | F_DISP32}},
        {"mov eax, [ebp + 0]: SIB base 5 with mod 1 takes disp8", k32, {0x8B, 0x44, 0x25, 0x00},
         {.len = 4, .opcode = 0x8B, .modrm = 0x44, .sib = 0x25, .flags = F_MODRM | F_SIB | F_DISP8}},
        {"mov [ebp + eax + disp32], imm32", k32, {0xC7, 0x84, 0x05, 0x00, 0x01, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12},
         {.len = 11, .opcode = 0xC7, .modrm = 0x84, .sib = 0x05, .disp = 0x100, .imm = 0x12345678,
          .flags = F_MODRM | F_SIB | F_DISP32 | F_IMM32}},
        // Operand size: 66 shrinks iz immediates to 16 bits.
        {"mov ax, imm16", k32, {0x66, 0xB8, 0x34, 0x12}, {.len = 4, .opcode = 0xB8, .imm = 0x1234, .flags = F_IMM16}},
        {"mov word [eax], imm16", k32, {0x66, 0xC7, 0x00, 0x34, 0x12},
         {.len = 5, .opcode = 0xC7, .imm = 0x1234, .flags = F_MODRM | F_IMM16}},
        {"add word [eax], imm16", k32, {0x66, 0x81, 0x00, 0x34, 0x12},
         {.len = 5, .opcode = 0x81, .imm = 0x1234, .flags = F_MODRM | F_IMM16}},
        {"imul ax, ax, imm16", k32, {0x66, 0x69, 0xC0, 0x34, 0x12},
         {.len = 5, .opcode = 0x69, .modrm = 0xC0, .imm = 0x1234, .flags = F_MODRM | F_IMM16}},
        {"push imm16", k32, {0x66, 0x68, 0x34, 0x12}, {.len = 4, .opcode = 0x68, .imm = 0x1234, .flags = F_IMM16}},
        {"test eax, imm32 (F7 /0)", k32, {0xF7, 0xC0, 0x78, 0x56, 0x34, 0x12},
         {.len = 6, .opcode = 0xF7, .modrm = 0xC0, .imm = 0x12345678, .flags = F_MODRM | F_IMM32}},
        {"test ax, imm16 (66 F7 /0)", k32, {0x66, 0xF7, 0xC0, 0x34, 0x12},
         {.len = 5, .opcode = 0xF7, .modrm = 0xC0, .imm = 0x1234, .flags = F_MODRM | F_IMM16}},
        {"not eax (F7 /2) has no immediate", k32, {0xF7, 0xD0}, {.len = 2, .opcode = 0xF7, .modrm = 0xD0, .flags = F_MODRM}},
        {"test byte [eax], imm8 (F6 /0)", k32, {0xF6, 0x00, 0x80},
         {.len = 3, .opcode = 0xF6, .imm = 0x80, .flags = F_MODRM | F_IMM8}},
        // Address size: 67 selects 16-bit addressing, which has no SIB.
        {"mov eax, [bp + disp8]", k32, {0x67, 0x8B, 0x46, 0x08},
         {.len = 4, .opcode = 0x8B, .modrm = 0x46, .disp = 8, .flags = F_MODRM | F_DISP8}},
        {"mov eax, [disp16]", k32, {0x67, 0x8B, 0x06, 0x34, 0x12},
         {.len = 5, .opcode = 0x8B, .modrm = 0x06, .disp = 0x1234, .flags = F_MODRM | F_DISP16}},
        {"mov eax, [si]", k32, {0x67, 0x8B, 0x04}, {.len = 3, .opcode = 0x8B, .modrm = 0x04, .flags = F_MODRM}},
        {"mov eax, [bx + si + disp16]", k32, {0x67, 0x8B, 0x80, 0x34, 0x12},
         {.len = 5, .opcode = 0x8B, .modrm = 0x80, .disp = 0x1234, .flags = F_MODRM | F_DISP16}},
        {"mov eax, [moffs16]", k32, {0x67, 0xA1, 0x34, 0x12}, {.len = 4, .opcode = 0xA1, .imm = 0x1234, .flags = F_IMM16}},
        // Two immediates.
        {"enter", k32, {0xC8, 0x10, 0x00, 0x01},
         {.len = 4, .opcode = 0xC8, .imm = 0x10, .imm2 = 1, .flags = F_IMM16 | F_IMM2}},
        {"call far ptr16:32", k32, {0x9A, 0x78, 0x56, 0x34, 0x12, 0x23, 0x00},
         {.len = 7, .opcode = 0x9A, .imm = 0x12345678, .imm2 = 0x23, .flags = F_IMM32 | F_IMM2}},
        {"jmp far ptr16:16", k32, {0x66, 0xEA, 0x34, 0x12, 0x23, 0x00},
         {.len = 6, .opcode = 0xEA, .imm = 0x1234, .imm2 = 0x23, .flags = F_IMM16 | F_IMM2}},
        {"extrq xmm0, 4, 8", k32, {0x66, 0x0F, 0x78, 0xC0, 0x04, 0x08},
         {.len = 6, .opcode = 0x0F, .opcode2 = 0x78, .modrm = 0xC0, .imm = 4, .imm2 = 8, .flags = F_MODRM | F_IMM8 | F_IMM2}},
        // Other maps and forms.
        {"xbegin rel32", k32, {0xC7, 0xF8, 0x00, 0x01, 0x00, 0x00},
         {.len = 6, .opcode = 0xC7, .modrm = 0xF8, .imm = 0x100, .flags = F_MODRM | F_IMM32 | F_RELATIVE}},
        {"pop [eax]", k32, {0x8F, 0x00}, {.len = 2, .opcode = 0x8F, .flags = F_MODRM}},
        {"mov cr0, [disp32] form takes no displacement", k32, {0x0F, 0x22, 0x05},
         {.len = 3, .opcode = 0x0F, .opcode2 = 0x22, .modrm = 0x05, .flags = F_MODRM}},
        {"nop dword [eax + eax + 0]", k32, {0x0F, 0x1F, 0x44, 0x00, 0x00},
         {.len = 5, .opcode = 0x0F, .opcode2 = 0x1F, .modrm = 0x44, .flags = F_MODRM | F_SIB | F_DISP8}},
        {"fsin", k32, {0xD9, 0xFE}, {.len = 2, .opcode = 0xD9, .modrm = 0xFE, .flags = F_MODRM}},
        {"fld dword [eax + disp8]", k32, {0xD9, 0x40, 0x10},
         {.len = 3, .opcode = 0xD9, .modrm = 0x40, .disp = 0x10, .flags = F_MODRM | F_DISP8}},
        {"lock add [eax], eax", k32, {0xF0, 0x01, 0x00}, {.len = 3, .opcode = 0x01, .flags = F_MODRM}},
        {"pfmul (3DNow!)", k32, {0x0F, 0x0F, 0xC1, 0xB4},
         {.len = 4, .opcode = 0x0F, .opcode2 = 0x0F, .opcode3 = 0xB4, .modrm = 0xC1, .imm = 0xB4, .flags = F_MODRM | F_IMM8}},
        {"pshufb (0F 38)", k32, {0x66, 0x0F, 0x38, 0x00, 0xC1},
         {.len = 5, .opcode = 0x0F, .opcode2 = 0x38, .modrm = 0xC1, .flags = F_MODRM}},
        {"palignr (0F 3A)", k32, {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08},
         {.len = 6, .opcode = 0x0F, .opcode2 = 0x3A, .opcode3 = 0x0F, .modrm = 0xC1, .imm = 8, .flags = F_MODRM | F_IMM8}},
        {"les eax, [eax]", k32, {0xC4, 0x00}, {.len = 2, .opcode = 0xC4, .flags = F_MODRM}},
        {"lds eax, [eax + disp8]", k32, {0xC5, 0x40, 0x08},
         {.len = 3, .opcode = 0xC5, .modrm = 0x40, .disp = 8, .flags = F_MODRM | F_DISP8}},
        {"bound eax, [eax]", k32, {0x62, 0x00}, {.len = 2, .opcode = 0x62, .flags = F_MODRM}},
        {"vzeroupper has no ModR/M", k32, {0xC5, 0xF8, 0x77}, {.len = 3, .opcode = 0x77, .vex_map = 1, .flags = F_VEX}},
        {"vmovaps ymm0, ymm1", k32, {0xC5, 0xFC, 0x28, 0xC1},
         {.len = 4, .opcode = 0x28, .vex_map = 1, .modrm = 0xC1, .flags = F_MODRM | F_VEX}},
        {"vpshufd xmm0, xmm1, imm8 (VEX map 1 immediate)", k32, {0xC5, 0xF9, 0x70, 0xC1, 0x1B},
         {.len = 5, .opcode = 0x70, .vex_map = 1, .modrm = 0xC1, .imm = 0x1B, .flags = F_MODRM | F_IMM8 | F_VEX}},
        {"vinsertf128 ymm0, ymm0, xmm1, 1", k32, {0xC4, 0xE3, 0x7D, 0x18, 0xC1, 0x01},
         {.len = 6, .opcode = 0x18, .vex_map = 3, .modrm = 0xC1, .imm = 1, .flags = F_MODRM | F_IMM8 | F_VEX}},
        {"vmovaps zmm0, zmm1 (EVEX)", k32, {0x62, 0xF1, 0x7C, 0x48, 0x28, 0xC1},
         {.len = 6, .opcode = 0x28, .vex_map = 1, .modrm = 0xC1, .flags = F_MODRM | F_VEX}},
        {"vprotb xmm0, xmm1, 5 (XOP map 8)", k32, {0x8F, 0xE8, 0x78, 0xC0, 0xC1, 0x05},
         {.len = 6, .opcode = 0xC0, .vex_map = 8, .modrm = 0xC1, .imm = 5, .flags = F_MODRM | F_IMM8 | F_VEX}},
        {"bextr eax, ecx, imm32 (XOP map 10)", k32, {0x8F, 0xEA, 0x78, 0x10, 0xC1, 0x04, 0x08, 0x00, 0x00},
         {.len = 9, .opcode = 0x10, .vex_map = 10, .modrm = 0xC1, .imm = 0x804, .flags = F_MODRM | F_IMM32 | F_VEX}},
        {"hreset imm8 (F3 0F 3A F0 C0 ib)", k32, {0xF3, 0x0F, 0x3A, 0xF0, 0xC0, 0x01},
         {.len = 6, .opcode = 0x0F, .opcode2 = 0x3A, .opcode3 = 0xF0, .modrm = 0xC0, .imm = 1, .flags = F_MODRM | F_IMM8}},
        {"14 prefixes and a one-byte opcode make 15 bytes", k32,
         {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90},
         {.len = 15, .opcode = 0x90}},

        // 64-bit mode.
        {"call [rip + disp32]", k64, {0xFF, 0x15, 0x10, 0x00, 0x00, 0x00},
         {.len = 6, .opcode = 0xFF, .modrm = 0x15, .disp = 0x10, .flags = F_MODRM | F_DISP32 | F_RIP_RELATIVE}},
        {"jmp [rip + disp32]", k64, {0xFF, 0x25, 0xF0, 0xFF, 0xFF, 0xFF},
         {.len = 6, .opcode = 0xFF, .modrm = 0x25, .disp = 0xFFFFFFF0, .flags = F_MODRM | F_DISP32 | F_RIP_RELATIVE}},
        {"mov r11, [rip + disp32]", k64, {0x4C, 0x8B, 0x1D, 0x00, 0x01, 0x00, 0x00},
         {.len = 7, .opcode = 0x8B, .modrm = 0x1D, .disp = 0x100,
          .flags = F_MODRM | F_DISP32 | F_RIP_RELATIVE | F_PREFIX_REX}},
        {"mov dword [rip + disp32], imm32", k64, {0xC7, 0x05, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
         {.len = 10, .opcode = 0xC7, .modrm = 0x05, .disp = 0x10, .imm = 1,
          .flags = F_MODRM | F_DISP32 | F_RIP_RELATIVE | F_IMM32}},
        {"eip-relative under 67", k64, {0x67, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00},
         {.len = 7, .opcode = 0x8B, .modrm = 0x05, .disp = 0x10, .flags = F_MODRM | F_DISP32 | F_RIP_RELATIVE}},
        {"mov eax, [disp32] through SIB is absolute", k64, {0x8B, 0x04, 0x25, 0x00, 0x10, 0x00, 0x00},
         {.len = 7, .opcode = 0x8B, .modrm = 0x04, .sib = 0x25, .disp = 0x1000, .flags = F_MODRM | F_SIB | F_DISP32}},
        {"mov rax, imm64", k64, {0x48, 0xB8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
         {.len = 10, .opcode = 0xB8, .imm = 0x1122334455667788, .flags = F_IMM64 | F_PREFIX_REX}},
        {"mov rax, imm64 with 66: REX.W wins", k64, {0x66, 0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8},
         {.len = 11, .opcode = 0xB8, .imm = 0x0807060504030201, .flags = F_IMM64 | F_PREFIX_REX}},
        {"mov rax, sign-extended imm32", k64, {0x48, 0xC7, 0xC0, 0x78, 0x56, 0x34, 0x12},
         {.len = 7, .opcode = 0xC7, .modrm = 0xC0, .imm = 0x12345678, .flags = F_MODRM | F_IMM32 | F_PREFIX_REX}},
        {"add rax, imm32", k64, {0x48, 0x05, 0x78, 0x56, 0x34, 0x12},
         {.len = 6, .opcode = 0x05, .imm = 0x12345678, .flags = F_IMM32 | F_PREFIX_REX}},
        {"test rax, imm32", k64, {0x48, 0xF7, 0xC0, 0x78, 0x56, 0x34, 0x12},
         {.len = 7, .opcode = 0xF7, .modrm = 0xC0, .imm = 0x12345678, .flags = F_MODRM | F_IMM32 | F_PREFIX_REX}},
        {"REX followed by a legacy prefix does not count", k64, {0x48, 0x66, 0xB8, 0x34, 0x12},
         {.len = 5, .opcode = 0xB8, .imm = 0x1234, .flags = F_IMM16}},
        {"mov eax, [moffs64]", k64, {0xA1, 1, 2, 3, 4, 5, 6, 7, 8},
         {.len = 9, .opcode = 0xA1, .imm = 0x0807060504030201, .flags = F_IMM64}},
        {"mov eax, [moffs32] under 67", k64, {0x67, 0xA1, 1, 2, 3, 4},
         {.len = 6, .opcode = 0xA1, .imm = 0x04030201, .flags = F_IMM32}},
        {"push imm16", k64, {0x66, 0x68, 0x34, 0x12}, {.len = 4, .opcode = 0x68, .imm = 0x1234, .flags = F_IMM16}},
        // Intel processors ignore 66 on near branches in 64-bit mode (AMD ones take rel16).
        {"call rel32 keeps rel32 under 66", k64, {0x66, 0xE8, 0x00, 0x01, 0x00, 0x00},
         {.len = 6, .opcode = 0xE8, .imm = 0x100, .flags = F_IMM32 | F_RELATIVE}},
        {"jmp rel32", k64, {0xE9, 0x00, 0x01, 0x00, 0x00},
         {.len = 5, .opcode = 0xE9, .imm = 0x100, .flags = F_IMM32 | F_RELATIVE}},
        {"jrcxz rel8", k64, {0xE3, 0xFE}, {.len = 2, .opcode = 0xE3, .imm = 0xFE, .flags = F_IMM8 | F_RELATIVE}},
        {"call r11", k64, {0x41, 0xFF, 0xD3}, {.len = 3, .opcode = 0xFF, .modrm = 0xD3, .flags = F_MODRM | F_PREFIX_REX}},
        {"movsxd rax, ecx", k64, {0x48, 0x63, 0xC1}, {.len = 3, .opcode = 0x63, .modrm = 0xC1, .flags = F_MODRM | F_PREFIX_REX}},
        {"endbr64", k64, {0xF3, 0x0F, 0x1E, 0xFA}, {.len = 4, .opcode = 0x0F, .opcode2 = 0x1E, .modrm = 0xFA, .flags = F_MODRM}},
        {"lkgs eax (F2 0F 00 /6)", k64, {0xF2, 0x0F, 0x00, 0xF0},
         {.len = 4, .opcode = 0x0F, .opcode2 = 0x00, .modrm = 0xF0, .flags = F_MODRM}},
        {"lkgs word [rax + disp8]", k64, {0xF2, 0x0F, 0x00, 0x70, 0x08},
         {.len = 5, .opcode = 0x0F, .opcode2 = 0x00, .modrm = 0x70, .disp = 8, .flags = F_MODRM | F_DISP8}},
        {"hreset in 64-bit mode", k64, {0xF3, 0x0F, 0x3A, 0xF0, 0xC0, 0x7F},
         {.len = 6, .opcode = 0x0F, .opcode2 = 0x3A, .opcode3 = 0xF0, .modrm = 0xC0, .imm = 0x7F, .flags = F_MODRM | F_IMM8}},
        {"vbroadcastss ymm0, [rip + disp32]", k64, {0xC4, 0xE2, 0x7D, 0x18, 0x05, 0x10, 0x00, 0x00, 0x00},
         {.len = 9, .opcode = 0x18, .vex_map = 2, .modrm = 0x05, .disp = 0x10,
          .flags = F_MODRM | F_DISP32 | F_RIP_RELATIVE | F_VEX}},
        {"vmovaps zmm0, [rsp + disp8*N] (EVEX)", k64, {0x62, 0xF1, 0x7C, 0x48, 0x28, 0x44, 0x24, 0x01},
         {.len = 8, .opcode = 0x28, .vex_map = 1, .modrm = 0x44, .sib = 0x24, .disp = 1,
          .flags = F_MODRM | F_SIB | F_DISP8 | F_VEX}},
        {"vpternlogd zmm0, zmm1, zmm2, imm8 (EVEX map 3)", k64, {0x62, 0xF3, 0x75, 0x48, 0x25, 0xC2, 0xFF},
         {.len = 7, .opcode = 0x25, .vex_map = 3, .modrm = 0xC2, .imm = 0xFF, .flags = F_MODRM | F_IMM8 | F_VEX}},
    };
    // The table is built on the first call and lives until the program ends, so the reference
    // stays valid for each test that loops over it.
    return cases;
}

TEST(LengthDecoder, ReportsTheFieldsOfEachInstruction) {
    for (const Case& c : ValidCases()) {
        SCOPED_TRACE(c.name);
        // Here the span ends right behind the instruction, so a decoder that demanded a full
        // 15-byte window would fail.
        EXPECT_EQ(DecodeFields(c.bytes, c.mode), c.expected);
    }
}

// Callers that walk through code pass more bytes than one instruction has, and the bytes behind it
// must not reach any field.
TEST(LengthDecoder, TrailingBytesDoNotChangeTheResult) {
    for (const Case& c : ValidCases()) {
        SCOPED_TRACE(c.name);
        std::array<std::uint8_t, 32> padded{};
        // The filler is nonzero, so a byte wrongly taken from it would show up in a displacement
        // or an immediate; zeros could pass unnoticed because absent fields are expected to be
        // zero.
        padded.fill(0xCC);
        std::copy(c.bytes.begin(), c.bytes.end(), padded.begin());
        EXPECT_EQ(DecodeFields(padded, c.mode), c.expected);
    }
}

TEST(LengthDecoder, EveryTruncationOfAValidInstructionIsAnError) {
    for (const Case& c : ValidCases()) {
        SCOPED_TRACE(c.name);
        // Starts with an empty span and stops one byte short of the whole instruction. For the
        // 5-byte E8 call the sizes are 0 to 4, so the cut falls before the opcode, right behind it
        // and inside the immediate.
        for (std::size_t size = 0; size < c.bytes.size(); ++size) {
            EXPECT_EQ(DecodeFields(std::span(c.bytes).first(size), c.mode), kError) << "first " << size << " bytes";
        }
    }
}

TEST(LengthDecoder, AnInstructionLongerThan15BytesIsAnError) {
    // The parentheses matter: they ask for 15 copies of 66, where braces would make a vector of
    // two elements. With the opcode the total is 16 bytes; the table has the accepted counterpart
    // with 14 prefixes and 15 bytes.
    Bytes fifteenPrefixes(15, 0x66);
    fifteenPrefixes.push_back(0x90);
    // Here 14 prefixes and the opcode just fit into 15 bytes, and the ModR/M byte is the
    // sixteenth. The limit must therefore hold for the whole instruction and not just for the
    // prefixes.
    Bytes longMov(14, 0x2E);
    longMov.insert(longMov.end(), {0x8B, 0xC0});
    for (const CodeMode mode : {k32, k64}) {
        EXPECT_EQ(DecodeFields(fifteenPrefixes, mode), kError);
        EXPECT_EQ(DecodeFields(longMov, mode), kError);
    }
}

// Covers the members that Fields leaves out. One structure is reused for all four decodes, so
// values left over from an earlier instruction would be noticed.
TEST(LengthDecoder, ReportsPrefixesAndSplitsModrmAndSib) {
    DecodedInstruction d;
    // lock cmpxchg fs:[r8 + r9*8 + disp8], r9 with every REX bit.
    const Bytes locked{0x64, 0xF0, 0x4F, 0x0F, 0xB1, 0x4C, 0xC8, 0x10};
    // Stops the test on a wrong length, since the fields checked below would then mean nothing.
    ASSERT_EQ(Decode(locked, k64, d), locked.size());
    EXPECT_EQ(d.p_seg, 0x64);
    EXPECT_EQ(d.p_lock, 0xF0);
    EXPECT_EQ(d.rex, 0x4F);
    // 4F is 0100 1111 in binary, so W, R, X and B are each 1 and add up to 4.
    EXPECT_EQ(d.rex_w + d.rex_r + d.rex_x + d.rex_b, 4);
    // ModR/M 4C is 01 001 100, giving mod 1, reg 1 and rm 4; SIB C8 is 11 001 000, giving scale 3,
    // index 1 and base 0. The REX bits are not merged into these fields: the base is r8 only once
    // rex_b adds 8 to the 0 reported here.
    EXPECT_EQ(d.modrm_mod, 1);
    EXPECT_EQ(d.modrm_reg, 1);
    EXPECT_EQ(d.modrm_rm, 4);
    EXPECT_EQ(d.sib_scale, 3);
    EXPECT_EQ(d.sib_index, 1);
    EXPECT_EQ(d.sib_base, 0);

    const Bytes repMovs{0x66, 0x67, 0xF3, 0xA5};
    ASSERT_EQ(Decode(repMovs, k32, d), repMovs.size());
    // The prefix members hold the prefix byte itself rather than a mere 1, which is how p_rep can
    // tell F3 from F2.
    EXPECT_EQ(d.p_66, 0x66);
    EXPECT_EQ(d.p_67, 0x67);
    EXPECT_EQ(d.p_rep, 0xF3);
    // The first decode set this to 4F, so a zero here shows that Decode clears the structure
    // before filling it.
    EXPECT_EQ(d.rex, 0);

    const Bytes onlyLastRexCounts{0x41, 0x48, 0x90};
    ASSERT_EQ(Decode(onlyLastRexCounts, k64, d), onlyLastRexCounts.size());
    EXPECT_EQ(d.rex, 0x48);
    // The B bit of the first REX byte, 41, is dropped; it must not be combined with 48, which sets
    // only W.
    EXPECT_EQ(d.rex_b, 0);

    const Bytes vex{0xC4, 0xE3, 0x7D, 0x18, 0xC1, 0x01};
    ASSERT_EQ(Decode(vex, k64, d), vex.size());
    EXPECT_EQ(d.vex_prefix, 0xC4);
}

// Each row must decode in 32-bit mode first, which shows that the 64-bit error comes from the mode
// and not from a malformed row.
TEST(LengthDecoder, OpcodesRemovedFrom64BitModeDecodeOnlyIn32BitMode) {
    // Rows with operands carry all their bytes, as a short row would fail in both modes for lack
    // of input. The far call 9A, for example, needs the opcode, a 4-byte offset and a 2-byte
    // selector, 7 bytes in all.
    const std::vector<Bytes> removed{
        {0x06}, {0x07}, {0x0E}, {0x16}, {0x17}, {0x1E}, {0x1F}, {0x27}, {0x2F}, {0x37}, {0x3F}, {0x60}, {0x61},
        {0x82, 0xC0, 0x01}, {0x9A, 1, 2, 3, 4, 5, 6}, {0xCE}, {0xD4, 0x0A}, {0xD5, 0x0A}, {0xD6},
        {0xEA, 1, 2, 3, 4, 5, 6},
        {0x62, 0x00, 0x00, 0x00, 0x00, 0x00},  // BOUND in 32-bit mode; in 64-bit mode an EVEX with map 0
        {0xC4, 0x00, 0x00, 0x00},              // LES; in 64-bit mode a VEX with map 0
    };
    for (const Bytes& bytes : removed) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        DecodedInstruction d;
        // BOUND and LES with ModR/M 00 take 2 bytes in 32-bit mode. Their rows are longer so that
        // in 64-bit mode the whole prefix is present and the error is due to map 0, not to
        // truncation. The other rows are used up completely.
        EXPECT_EQ(Decode(bytes, k32, d), bytes[0] == 0x62 || bytes[0] == 0xC4 ? 2u : bytes.size());
        EXPECT_EQ(DecodeFields(bytes, k64), kError);
    }
}

TEST(LengthDecoder, UndefinedEncodingsAreErrors) {
    // Several rows sit right beside a valid table entry and differ in the one detail that makes
    // them invalid: C5 F8 77 is accepted until 66 stands before it, and F0 01 00 until its ModR/M
    // byte becomes C0, which names a register instead of memory. For opcodes extended by ModR/M,
    // the reg field decides: D0 is 11 010 000, so FE D0 is FE /2.
    const std::vector<std::pair<const char*, Bytes>> undefined{
        {"0F 04", {0x0F, 0x04, 0x00}},
        {"MOV to a test register", {0x0F, 0x24, 0xC0}},
        {"0F 38 FF", {0x0F, 0x38, 0xFF, 0xC0}},
        {"0F 3A FF", {0x0F, 0x3A, 0xFF, 0xC0, 0x00}},
        {"3DNow! with an undefined operation", {0x0F, 0x0F, 0xC1, 0x00}},
        {"0F B8 without F3", {0x0F, 0xB8, 0xC0}},
        {"0F BA /0", {0x0F, 0xBA, 0xC0, 0x01}},
        {"FE /2", {0xFE, 0xD0}},
        {"FF /7", {0xFF, 0xF8}},
        {"far call through a register", {0xFF, 0xD8}},
        {"LEA with a register operand", {0x8D, 0xC0}},
        {"C6 /1", {0xC6, 0xC8, 0x00}},
        {"POP r/m with reg 4", {0x8F, 0xE0}},
        {"MOV CS, r/m", {0x8E, 0xC8}},
        {"x87 DB F8", {0xDB, 0xF8}},
        {"LOCK on NOP", {0xF0, 0x90}},
        {"LOCK with a register destination", {0xF0, 0x01, 0xC0}},
        {"LOCK on CMP", {0xF0, 0x3B, 0x00}},
        {"66 before VEX", {0x66, 0xC5, 0xF8, 0x77}},
        {"VEX map 0", {0xC4, 0xE0, 0x78, 0x10, 0xC0}},
        {"XOP map 11", {0x8F, 0xEB, 0x78, 0x10, 0xC0}},
        {"0F 00 /6 without F2", {0x0F, 0x00, 0xF0}},
        {"0F 00 /7", {0xF2, 0x0F, 0x00, 0xF8}},
    };
    for (const auto& [name, bytes] : undefined) {
        SCOPED_TRACE(name);
        // The C4 and C5 rows belong in both modes because their second byte has its top two bits
        // set, which makes them VEX in 32-bit code as well.
        for (const CodeMode mode : {k32, k64}) EXPECT_EQ(DecodeFields(bytes, mode), kError);
    }
    EXPECT_EQ(DecodeFields(Bytes{0xF2, 0x0F, 0x00, 0xF0}, k32), kError);  // LKGS exists in 64-bit mode only
}

// Decodes every window of up to 15 bytes of a random buffer, each copied into
// a heap block of exactly its size so AddressSanitizer sees any read beyond
// it; a window holds the instruction if and only if it is at least as long.
TEST(LengthDecoderBounds, ReadsOnlyItsSpanAndNeedsExactlyTheInstructionsBytes) {
    // The constant seed gives the same pool on each run, so the offset in a failure message can be
    // looked up again.
    std::mt19937 random(12345);
    std::vector<std::uint8_t> pool(1 << 15);
    testing::FillWithRandomCode(pool, random);
    // Indexed directly by window size, which is why there are 16 slots for sizes 1 to 15; slot 0
    // stays null and is not used.
    std::array<std::unique_ptr<std::uint8_t[]>, 16> windows;
    // The blocks are allocated once and refilled for each offset, which avoids an allocation for
    // every one of the many windows.
    for (std::size_t size = 1; size <= 15; ++size) windows[size] = std::make_unique<std::uint8_t[]>(size);

    for (const CodeMode mode : {k32, k64}) {
        // The pool has 32768 bytes, so the last offset is 32753 and every window has its full 15
        // bytes.
        for (std::size_t offset = 0; offset + 15 <= pool.size(); ++offset) {
            DecodedInstruction d;
            // The full window serves as the reference: 15 bytes are enough for any instruction, so
            // a result of 0 here means an invalid encoding and not a lack of bytes.
            const std::uint32_t length = Decode(std::span(pool).subspan(offset, 15), mode, d);
            for (std::uint32_t size = 1; size <= 15; ++size) {
                std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(offset), size, windows[size].get());
                // With a length of 6, sizes 1 to 5 must give 0 and sizes 6 to 15 must give 6. If
                // the reference length is 0, the condition is true for each size and 0 is expected
                // throughout, so cutting an invalid encoding short must not make it valid.
                const std::uint32_t expected = size >= length ? length : 0;
                // Stops at the first failure, as one faulty encoding in the pool could otherwise
                // fill the log with messages.
                ASSERT_EQ(Decode({windows[size].get(), size}, mode, d), expected)
                    << "offset " << offset << ", window " << size << ", 64-bit " << (mode == k64);
            }
        }
    }
}

}  // namespace
}  // namespace corvalent::disasm
