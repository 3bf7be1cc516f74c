/*
 * Decodes the first instructions at an address and recognises sequences that amount to one
 * absolute jump. RecognizeAbsoluteDetour works on the given bytes alone and returns either the
 * destination or the slot that stores it, and DetourDestination makes the target read a slot
 * needs. FollowRelays joins the two, reading the code at each stop and moving on until it meets
 * something that is no jump. A failed read there shortens the chain instead of failing the call,
 * so a caller still gets the last address reached.
 */
#include "engine/detour_forms.h"

#include <array>
#include <cstring>

#include "core/format.h"
#include "disasm/length_decoder.h"

namespace corvalent {
namespace {

// The limit also ends a loop: a stub that jumps to itself gives four relays and then stops.
constexpr int kMaxRelayHops = 4;
// Two forms need all 14 bytes: jmp [rip+0] is 6 plus the 8-byte address, and push imm32, mov dword
// [rsp+4], imm32, ret is 5 + 8 + 1.
constexpr std::size_t kLongestForm = 14;

// Gives 0 when fewer than eight bytes remain, which looks like a real value, so the caller checks
// the size first.
std::uint64_t Qword(std::span<const std::uint8_t> code, std::size_t offset) {
    std::uint64_t value = 0;
    if (offset + 8 <= code.size()) std::memcpy(&value, code.data() + offset, 8);
    return value;
}

// Returns the instruction's length, and 0 past the end of the bytes, so a form cut short counts as
// no match.
std::uint32_t DecodeAt(std::span<const std::uint8_t> code, std::size_t offset, bool is64,
                       disasm::DecodedInstruction& out) {
    if (offset >= code.size()) return 0;
    return disasm::Decode(code.subspan(offset), is64 ? disasm::CodeMode::x86_64 : disasm::CodeMode::x86_32, out);
}

// The register a mov reg, imm loads, and the one a jmp reg or push reg uses.
unsigned MovTarget(const disasm::DecodedInstruction& mov) { return (mov.opcode - 0xB8u) | (mov.rex_b ? 8u : 0u); }
// In 64-bit code the same opcodes without REX.W load only 32 bits, so the prefix is required
// before the immediate is taken for a whole address.
bool IsMovImmediate(const disasm::DecodedInstruction& i, bool is64) {
    return i.opcode >= 0xB8 && i.opcode <= 0xBF && (!is64 || i.rex_w);
}
// Mod 3 leaves out the jumps through memory. REX.B adds 8 to the register number: 41 FF E3 has r/m
// 3 and so jumps to r11, which matches a mov encoded 49 BB.
bool IsJumpToRegister(const disasm::DecodedInstruction& i, unsigned reg) {
    return i.opcode == 0xFF && i.modrm_mod == 3 && i.modrm_reg == 4 && (i.modrm_rm | (i.rex_b ? 8u : 0u)) == reg;
}
bool IsPushRegister(const disasm::DecodedInstruction& i, unsigned reg) {
    return i.opcode >= 0x50 && i.opcode <= 0x57 && ((i.opcode - 0x50u) | (i.rex_b ? 8u : 0u)) == reg;
}

}  // namespace

std::optional<AbsoluteDetour> RecognizeAbsoluteDetour(std::span<const std::uint8_t> code, std::uint64_t address,
                                                       bool is64) {
    disasm::DecodedInstruction first;
    const std::uint32_t firstLength = DecodeAt(code, 0, is64, first);
    if (firstLength == 0) return std::nullopt;

    if (first.opcode == 0xFF && first.modrm == 0x25) {
        if (!is64) return AbsoluteDetour{0, static_cast<std::uint32_t>(first.disp), firstLength, false};  // jmp [abs32]
        if (!(first.flags & disasm::F_RIP_RELATIVE)) return std::nullopt;
        // jmp [rip+0] with the address behind it, or jmp [rip+disp] to a slot elsewhere.
        if (first.disp == 0 && code.size() >= firstLength + 8)
            return AbsoluteDetour{Qword(code, firstLength), 0, firstLength + 8, false};
        // The displacement is signed and counts from the end of the instruction: at 0x140001000
        // with length 6 and displacement 0x10 the slot is 0x140001016. A displacement of 0 also
        // comes here when the bytes are too short to hold the address behind the jump, which
        // leaves it to be read from the target.
        const std::uint64_t slot = address + firstLength + static_cast<std::uint64_t>(static_cast<std::int64_t>(
                                                               static_cast<std::int32_t>(first.disp)));
        return AbsoluteDetour{0, slot, firstLength, false};
    }

    disasm::DecodedInstruction second;
    const std::uint32_t secondLength = DecodeAt(code, firstLength, is64, second);
    if (secondLength == 0) return std::nullopt;

    if (IsMovImmediate(first, is64)) {
        const std::uint64_t destination = is64 ? first.imm : static_cast<std::uint32_t>(first.imm);
        const unsigned reg = MovTarget(first);
        if (IsJumpToRegister(second, reg)) return AbsoluteDetour{destination, 0, firstLength + secondLength, false};
        // mov reg, imm / push reg / ret
        disasm::DecodedInstruction third;
        const std::uint32_t thirdLength = DecodeAt(code, firstLength + secondLength, is64, third);
        if (IsPushRegister(second, reg) && thirdLength != 0 && third.opcode == 0xC3)
            return AbsoluteDetour{destination, 0, firstLength + secondLength + thirdLength, false};
        return std::nullopt;
    }

    if (first.opcode != 0x68) return std::nullopt;
    if (!is64) {
        // push imm32 / ret
        if (second.opcode == 0xC3) return AbsoluteDetour{static_cast<std::uint32_t>(first.imm), 0, firstLength + secondLength, true};
        return std::nullopt;
    }
    // push imm32 / mov dword [rsp+4], imm32 / ret: the two halves of a 64-bit address.
    if (second.opcode == 0xC7 && second.modrm == 0x44 && second.sib == 0x24 && second.disp == 4) {
        disasm::DecodedInstruction third;
        const std::uint32_t thirdLength = DecodeAt(code, firstLength + secondLength, is64, third);
        if (thirdLength != 0 && third.opcode == 0xC3) {
            // Both halves are cut to 32 bits before they are joined, since a sign-extended low
            // half would overwrite the high one. Pushing 0x55667788 and storing 0x11223344 gives
            // 0x1122334455667788.
            const std::uint64_t destination = (std::uint64_t{static_cast<std::uint32_t>(second.imm)} << 32) |
                                              static_cast<std::uint32_t>(first.imm);
            return AbsoluteDetour{destination, 0, firstLength + secondLength + thirdLength, true};
        }
    }
    return std::nullopt;
}

// A slot of 0 marks a form that carries its destination itself. The result is empty only when the
// slot cannot be read.
std::optional<std::uint64_t> DetourDestination(const AbsoluteDetour& form, TargetPointerReader& target, bool is64) {
    if (form.slot == 0) return form.destination;
    return target.ReadCell(form.slot, is64 ? 8 : 4);
}

RelayChain FollowRelays(TargetPointerReader& target, std::uint64_t address, bool is64) {
    RelayChain chain{address, {}};
    for (int hop = 0; hop < kMaxRelayHops; ++hop) {
        std::array<std::uint8_t, kLongestForm> code{};
        if (!target.ReadBytes(chain.destination, code)) break;
        std::uint64_t next = 0;
        if (const auto absolute = RecognizeAbsoluteDetour(code, chain.destination, is64)) {
            const auto destination = DetourDestination(*absolute, target, is64);
            // With the slot unreadable, the stub itself stays the chain's destination and is not
            // listed as a relay.
            if (!destination) break;
            next = *destination;
        } else if (code[0] == 0xE9) {
            std::int32_t displacement = 0;
            std::memcpy(&displacement, code.data() + 1, 4);
            // A rel32 jump counts from the end of its five bytes: a stub at 0x1000 with
            // displacement 0x20 leads to 0x1025.
            next = chain.destination + 5 + static_cast<std::uint64_t>(static_cast<std::int64_t>(displacement));
            // 32-bit addresses wrap: from 0x1000 a displacement of -0x2000 leads to 0xFFFFF005,
            // not to a 64-bit value.
            if (!is64) next &= 0xFFFFFFFF;
        } else {
            break;
        }
        // The stub has to be recorded before the destination is overwritten, so that the relays
        // stay in order and the destination is not among them unless the jumps loop.
        chain.relays.push_back(chain.destination);
        chain.destination = next;
    }
    return chain;
}

std::string DescribeRelays(const RelayChain& chain) {
    if (chain.relays.empty()) return {};
    std::string text;
    for (const std::uint64_t relay : chain.relays) text += Format("relay 0x%x -> ", relay);
    return text + Format("0x%x", chain.destination);
}

}  // namespace corvalent
