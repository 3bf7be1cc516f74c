#include "disasm/call_sites.h"

#include <algorithm>

#include "disasm/length_decoder.h"

namespace corvalent::disasm {
namespace {

constexpr std::size_t kLongestInstruction = 15;

bool IsCall(const DecodedInstruction& instruction, CodeMode mode) {
    if (instruction.vex_prefix != 0) return false;
    switch (instruction.opcode) {
    case 0xE8: return true;                                                     // call rel
    case 0xFF: return instruction.modrm_reg == 2 || instruction.modrm_reg == 3;  // call r/m, call far m
    case 0x9A: return mode == CodeMode::x86_32;                                 // call far ptr
    default: return false;
    }
}

}  // namespace

bool EndsWithCall(std::span<const std::uint8_t> before, CodeMode mode) {
    const std::size_t longest = std::min(before.size(), kLongestInstruction);
    DecodedInstruction instruction;
    // The shortest call takes two bytes (call through a register).
    for (std::size_t length = 2; length <= longest; ++length) {
        const auto candidate = before.last(length);
        if (Decode(candidate, mode, instruction) == length && IsCall(instruction, mode)) return true;
    }
    return false;
}

}  // namespace corvalent::disasm
