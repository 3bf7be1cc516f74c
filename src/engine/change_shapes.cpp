#include "engine/change_shapes.h"

#include <algorithm>
#include <cstring>

#include "disasm/length_decoder.h"

namespace corvalent {
namespace {

constexpr std::uint8_t kRet = 0xC3;
constexpr std::uint8_t kRetN = 0xC2;
constexpr std::uint8_t kNop = 0x90;
constexpr std::uint8_t kJmpShort = 0xEB;
constexpr std::uint8_t kJmpNear = 0xE9;
constexpr std::uint32_t kMaxStub = 32;

bool IsRet(std::span<const std::uint8_t> code, std::size_t at) {
    return at < code.size() && (code[at] == kRet || (code[at] == kRetN && code.size() - at >= 3));
}

bool StartsWith(std::span<const std::uint8_t> code, std::initializer_list<std::uint8_t> prefix) {
    return code.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), code.begin());
}

// The length of one instruction that sets the result register, or 0.
std::size_t ResultSetterLength(std::span<const std::uint8_t> code) {
    for (const auto& zeroing : {std::initializer_list<std::uint8_t>{0x31, 0xC0}, {0x33, 0xC0}, {0x48, 0x31, 0xC0},
                                {0x48, 0x33, 0xC0}})
        if (StartsWith(code, zeroing)) return zeroing.size();
    if (StartsWith(code, {0xB8}) && code.size() >= 5) return 5;                 // mov eax, imm32
    if (StartsWith(code, {0x48, 0xC7, 0xC0}) && code.size() >= 7) return 7;     // mov rax, imm32
    if (StartsWith(code, {0x48, 0xB8}) && code.size() >= 10) return 10;         // mov rax, imm64
    return 0;
}

bool IsShortJcc(std::uint8_t opcode) { return opcode >= 0x70 && opcode <= 0x7F; }
bool IsNearJcc(std::span<const std::uint8_t> code) {
    return code.size() >= 6 && code[0] == 0x0F && code[1] >= 0x80 && code[1] <= 0x8F;
}
bool AllNops(std::span<const std::uint8_t> code, std::size_t count) {
    return code.size() >= count && std::all_of(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(count),
                                               [](std::uint8_t byte) { return byte == kNop; });
}
std::int32_t Rel32At(std::span<const std::uint8_t> code, std::size_t at) {
    std::int32_t value = 0;
    std::memcpy(&value, code.data() + at, 4);
    return value;
}

// Whether the decoded instruction enters the kernel or calls the routine that does.
bool EntersKernel(std::span<const std::uint8_t> code, const disasm::DecodedInstruction& instruction) {
    if (instruction.opcode == 0x0F) return instruction.opcode2 == 0x05 || instruction.opcode2 == 0x34;  // syscall, sysenter
    if (instruction.opcode == 0xCD) return code[instruction.len - 1] == 0x2E;                          // int 2Eh
    if (instruction.opcode == 0xE8) return true;                                                     // call rel32
    return instruction.opcode == 0xFF && (instruction.modrm_reg == 2 || instruction.modrm_reg == 3);  // call r/m
}

}  // namespace

bool IsEarlyReturn(std::span<const std::uint8_t> code) {
    if (IsRet(code, 0)) return true;
    const std::size_t setter = ResultSetterLength(code);
    return setter != 0 && IsRet(code, setter);
}

bool IsFlippedBranch(std::span<const std::uint8_t> clean, std::span<const std::uint8_t> patched) {
    if (clean.size() >= 2 && IsShortJcc(clean[0]) && patched.size() >= 2) {
        if (patched[0] != clean[0] && (IsShortJcc(patched[0]) || patched[0] == kJmpShort) && patched[1] == clean[1])
            return true;
        return AllNops(patched, 2);
    }
    if (!IsNearJcc(clean) || patched.size() < 6) return false;
    const std::int32_t displacement = Rel32At(clean, 2);
    if (IsNearJcc(patched) && patched[1] != clean[1] && Rel32At(patched, 2) == displacement) return true;
    // jmp rel32 padded to the same six bytes, before or after the nop
    if (patched[0] == kNop && patched[1] == kJmpNear && Rel32At(patched, 2) == displacement) return true;
    if (patched[0] == kJmpNear && Rel32At(patched, 1) == displacement + 1 && patched[5] == kNop) return true;
    return AllNops(patched, 6);
}

std::optional<SyscallStub> ParseSyscallStub(std::span<const std::uint8_t> code, disasm::CodeMode mode) {
    const bool is64 = mode == disasm::CodeMode::x86_64;
    const std::uint32_t numberOpcode = is64 ? 3 : 0;  // after mov r10, rcx
    if (is64 && !StartsWith(code, {0x4C, 0x8B, 0xD1})) return std::nullopt;
    if (code.size() < numberOpcode + 5 || code[numberOpcode] != 0xB8) return std::nullopt;
    SyscallStub stub;
    stub.numberOffset = numberOpcode + 1;
    std::memcpy(&stub.number, code.data() + stub.numberOffset, 4);
    bool entersKernel = false;
    for (std::uint32_t at = numberOpcode + 5; at < std::min<std::size_t>(code.size(), kMaxStub);) {
        if (IsRet(code, at)) {
            if (!entersKernel) return std::nullopt;
            stub.length = at + (code[at] == kRet ? 1 : 3);
            return stub;
        }
        disasm::DecodedInstruction instruction;
        const auto rest = code.subspan(at, std::min<std::size_t>(15, code.size() - at));
        const std::uint32_t length = disasm::Decode(rest, mode, instruction);
        if (length == 0) return std::nullopt;
        entersKernel = entersKernel || EntersKernel(rest, instruction);
        at += length;
    }
    return std::nullopt;
}

}  // namespace corvalent
