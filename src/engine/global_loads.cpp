#include "engine/global_loads.h"

#include <algorithm>
#include <cstring>

namespace corvalent {
namespace {

constexpr std::uint8_t kMovLoad = 0x8B;
constexpr std::uint8_t kMovEaxMoffs = 0xA1;

std::uint32_t Dword(std::span<const std::uint8_t> code, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, code.data() + at, sizeof value);
    return value;
}

// Offsets of every `value` byte in `code`.
template <typename Accept>
void ForEachByte(std::span<const std::uint8_t> code, std::uint8_t value, Accept&& accept) {
    const std::uint8_t* const start = code.data();
    const std::uint8_t* const end = start + code.size();
    for (const std::uint8_t* at = start; at < end; ++at) {
        at = static_cast<const std::uint8_t*>(std::memchr(at, value, static_cast<std::size_t>(end - at)));
        if (at == nullptr) return;
        accept(static_cast<std::size_t>(at - start));
    }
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

void Find32(std::span<const std::uint8_t> code, std::vector<std::uint32_t>& found) {
    ForEachByte(code, kMovLoad, [&](std::size_t at) {
        const auto disp = Disp32After(code, at + 1);
        if (disp && *disp + 4 <= code.size() && Dword(code, *disp) > kGlobalFloor)
            found.push_back(static_cast<std::uint32_t>(at));
    });
    const std::size_t loads = found.size();
    ForEachByte(code, kMovEaxMoffs, [&](std::size_t at) {
        if (at + 5 <= code.size() && Dword(code, at + 1) > kGlobalFloor) found.push_back(static_cast<std::uint32_t>(at));
    });
    std::inplace_merge(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(loads), found.end());
}

void Find64(std::span<const std::uint8_t> code, std::vector<std::uint32_t>& found) {
    ForEachByte(code, kMovLoad, [&](std::size_t at) {
        if (at >= 1 && at + 1 < code.size() && IsRexW(code[at - 1]) && (code[at + 1] & 0xC7) == 0x05)
            found.push_back(static_cast<std::uint32_t>(at - 1));
    });
    const std::size_t loads = found.size();
    ForEachByte(code, kMovEaxMoffs, [&](std::size_t at) {
        if (at >= 1 && IsRexW(code[at - 1])) found.push_back(static_cast<std::uint32_t>(at - 1));
    });
    std::inplace_merge(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(loads), found.end());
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

std::vector<std::uint32_t> GlobalLoadCandidates(std::span<const std::uint8_t> code, bool is64) {
    std::vector<std::uint32_t> found;
    if (is64) {
        Find64(code, found);
    } else {
        Find32(code, found);
    }
    return found;
}

}  // namespace corvalent
