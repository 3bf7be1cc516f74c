#include "engine/detour_forms.h"

#include <array>
#include <cstring>

#include "core/format.h"
#include "disasm/length_decoder.h"

namespace corvalent {
namespace {

constexpr int kMaxRelayHops = 4;
constexpr std::size_t kLongestForm = 14;

std::uint64_t Qword(std::span<const std::uint8_t> code, std::size_t offset) {
    std::uint64_t value = 0;
    if (offset + 8 <= code.size()) std::memcpy(&value, code.data() + offset, 8);
    return value;
}

std::uint32_t Decode64(std::span<const std::uint8_t> code, std::size_t offset, disasm::DecodedInstruction& out) {
    if (offset >= code.size()) return 0;
    return disasm::Decode(code.subspan(offset), disasm::CodeMode::x86_64, out);
}

}  // namespace

std::optional<AbsoluteDetour> RecognizeAbsoluteDetour(std::span<const std::uint8_t> code) {
    disasm::DecodedInstruction first;
    const std::uint32_t firstLength = Decode64(code, 0, first);
    if (firstLength == 0) return std::nullopt;

    // FF 25 00000000 <address>
    if (first.opcode == 0xFF && first.modrm == 0x25 && first.disp == 0 && (first.flags & disasm::F_RIP_RELATIVE) &&
        code.size() >= firstLength + 8)
        return AbsoluteDetour{Qword(code, firstLength), firstLength + 8, false};

    disasm::DecodedInstruction second;
    const std::uint32_t secondLength = Decode64(code, firstLength, second);
    if (secondLength == 0) return std::nullopt;

    // mov reg, imm64 / jmp reg
    if (first.rex_w && first.opcode >= 0xB8 && first.opcode <= 0xBF) {
        const unsigned reg = (first.opcode - 0xB8u) | (first.rex_b ? 8u : 0u);
        const unsigned jumped = second.modrm_rm | (second.rex_b ? 8u : 0u);
        if (second.opcode == 0xFF && second.modrm_mod == 3 && second.modrm_reg == 4 && jumped == reg)
            return AbsoluteDetour{first.imm, firstLength + secondLength, false};
    }

    // push imm32 / mov dword [rsp+4], imm32 / ret: the two halves of a 64-bit address.
    if (first.opcode == 0x68 && second.opcode == 0xC7 && second.modrm == 0x44 && second.sib == 0x24 && second.disp == 4) {
        disasm::DecodedInstruction third;
        const std::uint32_t thirdLength = Decode64(code, firstLength + secondLength, third);
        if (thirdLength != 0 && third.opcode == 0xC3) {
            const std::uint64_t destination = (std::uint64_t{static_cast<std::uint32_t>(second.imm)} << 32) |
                                              static_cast<std::uint32_t>(first.imm);
            return AbsoluteDetour{destination, firstLength + secondLength + thirdLength, true};
        }
    }
    return std::nullopt;
}

RelayChain FollowRelays(TargetPointerReader& target, std::uint64_t address) {
    RelayChain chain{address, {}};
    for (int hop = 0; hop < kMaxRelayHops; ++hop) {
        std::array<std::uint8_t, kLongestForm> code{};
        if (!target.ReadBytes(chain.destination, code)) break;
        std::uint64_t next = 0;
        if (const auto absolute = RecognizeAbsoluteDetour(code); absolute && !absolute->pushRet) {
            next = absolute->destination;
        } else if (code[0] == 0xE9) {
            std::int32_t displacement = 0;
            std::memcpy(&displacement, code.data() + 1, 4);
            next = chain.destination + 5 + static_cast<std::uint64_t>(static_cast<std::int64_t>(displacement));
        } else {
            break;
        }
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
