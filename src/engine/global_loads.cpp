#include "engine/global_loads.h"

#include <bit>
#include <cstring>

namespace corvalent {
namespace {

constexpr std::uint8_t kMovLoad = 0x8B;
constexpr std::uint8_t kMovEaxMoffs = 0xA1;
constexpr std::uint8_t kLea = 0x8D;

std::uint32_t Dword(std::span<const std::uint8_t> code, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, code.data() + at, sizeof value);
    return value;
}

// Calls `accept`, in increasing order, with the offset of every A1 byte of
// `code` and of every 8B or 8D byte whose next byte is a ModR/M with a 32-bit
// displacement (mod 2, or mod 0 with r/m 5 or 4), the only loads and address
// computations that can name a global. Eight bytes are tested at once: opcode bytes are
// everywhere in code, too close together for a test or search per byte to pay.
template <typename Accept>
void ForEachLoadOpcode(std::span<const std::uint8_t> code, Accept&& accept) {
    static_assert(std::endian::native == std::endian::little);
    constexpr std::uint64_t kEach = 0x0101010101010101ull;
    constexpr std::uint64_t kLow7 = kEach * 0x7F;
    const auto zeroBytes = [](std::uint64_t word) {  // the high bit of every zero byte, exactly
        return ~(((word & kLow7) + kLow7) | word | kLow7);
    };
    const auto loadsWithDisp32 = [&](std::uint64_t word, std::uint64_t next) {
        const std::uint64_t modRm = next & (kEach * 0xC7);
        const std::uint64_t disp32 = zeroBytes((next & (kEach * 0xC0)) ^ (kEach * 0x80)) |
                                     zeroBytes(modRm ^ (kEach * 0x05)) | zeroBytes(modRm ^ (kEach * 0x04));
        return (zeroBytes(word ^ (kEach * kMovLoad)) | zeroBytes(word ^ (kEach * kLea))) & disp32;
    };
    std::size_t at = 0;
    for (; at + 9 <= code.size(); at += 8) {
        std::uint64_t word = 0;
        std::uint64_t next = 0;  // the byte after each of `word`'s
        std::memcpy(&word, code.data() + at, 8);
        std::memcpy(&next, code.data() + at + 1, 8);
        for (std::uint64_t hits = loadsWithDisp32(word, next) | zeroBytes(word ^ (kEach * kMovEaxMoffs)); hits != 0;
             hits &= hits - 1)
            accept(at + static_cast<std::size_t>(std::countr_zero(hits)) / 8);
    }
    for (; at < code.size(); ++at)
        if (code[at] == kMovLoad || code[at] == kMovEaxMoffs || code[at] == kLea) accept(at);
}

// Where the 32-bit displacement of a ModR/M operand starts, counted from the
// ModR/M byte at `at`; nothing when the operand has none.
std::optional<std::size_t> Disp32After(std::span<const std::uint8_t> code, std::size_t at) {
    if (at + 1 > code.size()) return std::nullopt;
    const std::uint8_t modrm = code[at];
    const std::uint8_t mod = modrm >> 6;
    const std::uint8_t rm = modrm & 7;
    if (mod == 0 && rm == 5) return at + 1;
    if (mod == 2) return rm == 4 ? at + 2 : at + 1;
    if (mod == 0 && rm == 4 && at + 2 <= code.size() && (code[at + 1] & 7) == 5) return at + 2;
    return std::nullopt;
}

bool IsRexW(std::uint8_t byte) { return (byte & 0xF8) == 0x48; }

void Find32(std::span<const std::uint8_t> code, std::vector<std::uint32_t>& found,
            const std::function<bool(std::uint32_t)>& keepAddress, const std::function<bool(std::uint32_t)>& keepObject) {
    const auto global = [&](std::size_t addressAt) {
        const std::uint32_t address = Dword(code, addressAt);
        return address > kGlobalFloor && (!keepAddress || keepAddress(address));
    };
    const auto object = [&](std::size_t addressAt) {
        const std::uint32_t address = Dword(code, addressAt);
        return address > kGlobalFloor && (!keepObject || keepObject(address));
    };
    ForEachLoadOpcode(code, [&](std::size_t at) {
        if (code[at] == kMovLoad) {
            const auto disp = Disp32After(code, at + 1);
            if (disp && *disp + 4 <= code.size() && global(*disp)) found.push_back(static_cast<std::uint32_t>(at));
        } else if (code[at] == kLea) {
            // Only an absolute operand is a global's own address.
            if (at + 6 <= code.size() && (code[at + 1] & 0xC7) == 0x05 && object(at + 2))
                found.push_back(static_cast<std::uint32_t>(at));
        } else if (at + 5 <= code.size() && global(at + 1)) {
            found.push_back(static_cast<std::uint32_t>(at));
        }
    });
}

void Find64(std::span<const std::uint8_t> code, std::vector<std::uint32_t>& found) {
    ForEachLoadOpcode(code, [&](std::size_t at) {
        if (at == 0 || !IsRexW(code[at - 1])) return;
        const bool ripRelative = (code[at] == kMovLoad || code[at] == kLea) && at + 1 < code.size() && (code[at + 1] & 0xC7) == 0x05;
        if (ripRelative || code[at] == kMovEaxMoffs) found.push_back(static_cast<std::uint32_t>(at - 1));
    });
}

}  // namespace

std::optional<std::uint64_t> GlobalLoadOf(const disasm::DecodedInstruction& d, bool is64, std::uint64_t next) {
    if (is64) {
        if (d.opcode == kMovLoad && d.rex_w && (d.flags & disasm::F_RIP_RELATIVE))
            return next + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(d.disp)));
        if (d.opcode == kMovEaxMoffs && d.rex_w && d.imm > kGlobalFloor) return d.imm;
        return std::nullopt;
    }
    if (d.opcode == kMovLoad && d.disp > kGlobalFloor && d.imm == 0) return d.disp;
    if (d.opcode == kMovEaxMoffs && d.imm > kGlobalFloor && d.disp == 0 && d.sib_base == 0 && d.modrm_mod == 0) return d.imm;
    return std::nullopt;
}

std::optional<std::uint64_t> GlobalAddressOf(const disasm::DecodedInstruction& d, bool is64, std::uint64_t next) {
    if (d.opcode != kLea) return std::nullopt;
    if (is64) {
        if (!d.rex_w || !(d.flags & disasm::F_RIP_RELATIVE)) return std::nullopt;
        return next + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(d.disp)));
    }
    if (d.modrm_mod == 0 && d.modrm_rm == 5 && d.disp > kGlobalFloor) return d.disp;
    return std::nullopt;
}

std::vector<std::uint32_t> GlobalLoadCandidates(std::span<const std::uint8_t> code, bool is64,
                                                const std::function<bool(std::uint32_t)>& keepAddress,
                                                const std::function<bool(std::uint32_t)>& keepObject) {
    std::vector<std::uint32_t> found;
    if (is64) {
        Find64(code, found);
    } else {
        Find32(code, found, keepAddress, keepObject);
    }
    return found;
}

}  // namespace corvalent
