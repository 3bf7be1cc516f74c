#include "disasm/length_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "disasm/length_decoder_tables.h"

namespace corvalent::disasm {
namespace {

using tables::Attribute;
using tables::Imm;

static_assert(std::endian::native == std::endian::little, "operands are loaded as little-endian values");

constexpr std::uint32_t kMaxInstructionLength = 15;

enum class OpcodeMap : std::uint8_t { OneByte, TwoByte, ThreeByte, Vector };

constexpr std::array<std::uint64_t, 9> kLowBytes{0, 0xFF, 0xFFFF, 0, 0xFFFFFFFF, 0, 0, 0, ~std::uint64_t{0}};
constexpr std::array<std::uint32_t, 9> kImmediateFlags{0, F_IMM8, F_IMM16, 0, F_IMM32, 0, 0, 0, F_IMM64};
constexpr std::array<std::uint32_t, 5> kDisplacementFlags{0, F_DISP8, F_DISP16, 0, F_DISP32};

constexpr std::array<std::uint32_t, 16> BuildRelativeFlags() {
    std::array<std::uint32_t, 16> flags{};
    flags[static_cast<unsigned>(Imm::Rel8)] = flags[static_cast<unsigned>(Imm::RelZ)] = F_RELATIVE;
    return flags;
}
constexpr std::array<std::uint32_t, 16> kRelativeFlags = BuildRelativeFlags();

// The bytes an instruction may occupy: at most 15, fewer when the span ends.
// Positions past them read as 0, so decoding needs no bounds checks and a
// single check of the final length catches truncated and overlong
// instructions: every byte the decoder consults lies inside the
// instruction, so those zeros can never make one shorter.
class CodeBytes {
public:
    explicit CodeBytes(std::span<const std::uint8_t> code)
        : bytes_(code.data()),
          available_(static_cast<std::uint32_t>(std::min<std::size_t>(code.size(), kMaxInstructionLength))) {}

    std::uint32_t available() const { return available_; }
    std::uint8_t At(std::uint32_t index) const { return index < available_ ? bytes_[index] : 0; }

    // `size` (0 to 8) bytes from `index` as a little-endian value, from one
    // 8-byte load that stays inside the available bytes.
    std::uint64_t Little(std::uint32_t index, std::uint32_t size) const {
        std::uint64_t value = 0;
        if (index + sizeof value <= available_) [[likely]] {
            std::memcpy(&value, bytes_ + index, sizeof value);
            return value & kLowBytes[size];
        }
        if (available_ >= sizeof value) {
            const std::uint32_t start = available_ - sizeof value;
            std::memcpy(&value, bytes_ + start, sizeof value);
            const std::uint32_t skip = index - start;  // 8 or more only past the available bytes
            return skip < sizeof value ? (value >> (8 * skip)) & kLowBytes[size] : 0;
        }
        for (std::uint32_t offset = 0; offset < size; ++offset) {
            value |= std::uint64_t{At(index + offset)} << (8 * offset);
        }
        return value;
    }

private:
    const std::uint8_t* bytes_;
    std::uint32_t available_;
};

// The prefix that selects among SSE forms: F2 or F3 when present, else 66.
std::uint8_t MandatoryPrefix(const DecodedInstruction& d) { return d.p_rep != 0 ? d.p_rep : d.p_66; }

bool ModrmFormDefined(OpcodeMap map, Attribute attr, std::uint8_t modrm) {
    const unsigned validityClass = (attr >> tables::kValidityShift) & 15;
    return tables::kDefinedModrm[map == OpcodeMap::OneByte ? 0 : 1][validityClass].Has(modrm);
}

bool Group7FormDefined(const DecodedInstruction& d, bool is64) {
    if (d.modrm < 0xC0) return d.modrm_reg != 5 || d.p_rep == 0xF3;  // RSTORSSP
    if (d.modrm == 0xF8 && !is64) return false;                      // SWAPGS
    return ((tables::kGroup7RegisterForms >> (d.modrm & 0x3F)) & 1) != 0;
}

// Two-byte opcodes whose defined forms depend on prefixes, or (3DNow!) on
// the operation byte that follows the operands. May change the immediate.
bool SpecialFormDefined(std::uint8_t op, const DecodedInstruction& d, std::uint8_t operation, bool is64, Imm& imm) {
    const unsigned reg = d.modrm_reg;
    const bool registerForm = d.modrm >= 0xC0;
    const std::uint8_t mandatory = MandatoryPrefix(d);
    switch (op) {
        case 0x00: return reg != 6 || (d.p_rep == 0xF2 && is64);  // LKGS, 64-bit mode only
        case 0x01: return Group7FormDefined(d, is64);
        case 0x0F: return tables::k3DNowOperations.Has(operation);
        case 0x73: return registerForm && (reg == 2 || reg == 6 || ((reg == 3 || reg == 7) && d.p_66 != 0));
        // VMREAD/VMWRITE, or with 66 EXTRQ and with F2 INSERTQ on XMM
        // registers; the 0F 78 forms of these carry two immediates.
        case 0x78:
        case 0x79:
            if (mandatory != 0x66 && mandatory != 0xF2) return true;
            if (op == 0x78) imm = Imm::BytePair;
            return registerForm;
        case 0xAE: return !registerForm || reg >= 5 || d.p_rep == 0xF3;  // F3: RDFSBASE and the like
        case 0xB8: return d.p_rep == 0xF3;  // POPCNT; the bare opcode is IA-64's JMPE
        case 0x6C:
        case 0x6D: return mandatory == 0x66;
        case 0x7C:
        case 0x7D:
        case 0xD0: return mandatory == 0x66 || mandatory == 0xF2;
        case 0xF0: return mandatory == 0xF2 && !registerForm;  // LDDQU
        default: return mandatory != 0;                        // D6, E6
    }
}

bool LockAllowed(OpcodeMap map, std::uint8_t op, const DecodedInstruction& d) {
    if ((d.flags & F_MODRM) == 0 || d.modrm >= 0xC0) return false;
    const unsigned reg = d.modrm_reg;
    if (map == OpcodeMap::OneByte) {
        if (!tables::kLockableOneByte.Has(op)) return false;
        if (op >= 0x80 && op <= 0x83) return reg != 7;              // not CMP
        if (op == 0xF6 || op == 0xF7) return reg == 2 || reg == 3;  // NOT, NEG
        if (op == 0xFE || op == 0xFF) return reg < 2;               // INC, DEC
        return true;
    }
    if (map != OpcodeMap::TwoByte || !tables::kLockableTwoByte.Has(op)) return false;
    if (op == 0xBA) return reg >= 5;  // BTS, BTR, BTC
    if (op == 0xC7) return reg == 1;  // CMPXCHG8B/16B
    return true;
}

// C4, C5 and 62 are VEX and EVEX in 64-bit mode; in 32-bit mode only when the
// next byte could not be LES's, LDS's or BOUND's memory operand. 8F is XOP
// when the map field is at least 8 (POP r/m needs reg 0).
bool StartsVectorPrefix(std::uint8_t op, std::uint8_t next, bool is64) {
    if (op == 0x8F) return (next & 0x1F) >= 8;
    return is64 || (next & 0xC0) == 0xC0;
}

// The opcode map a VEX, EVEX or XOP prefix selects and the prefix's length;
// map 0 when the prefix is malformed or names no map.
struct VectorPrefix {
    std::uint8_t map = 0;
    std::uint32_t length = 0;
};

VectorPrefix ReadVectorPrefix(const CodeBytes& code, std::uint32_t at, std::uint8_t prefix) {
    const std::uint8_t first = code.At(at + 1);
    switch (prefix) {
        case 0xC5: return {1, 2};
        case 0xC4: {
            const std::uint8_t map = first & 0x1F;
            return {static_cast<std::uint8_t>(map >= 1 && map <= 3 ? map : 0), 3};
        }
        case 0x62: {
            const std::uint8_t map = first & 0x07;
            const bool reservedClear = (first & 0x08) == 0 && (code.At(at + 2) & 0x04) != 0;
            const bool known = map == 1 || map == 2 || map == 3 || map == 5 || map == 6;
            return {static_cast<std::uint8_t>(reservedClear && known ? map : 0), 4};
        }
        default: {
            const std::uint8_t map = first & 0x1F;
            return {static_cast<std::uint8_t>(map >= 8 && map <= 10 ? map : 0), 3};
        }
    }
}

// Within a valid VEX, EVEX or XOP map every opcode byte is accepted: its
// length follows from the map and, in map 1, from the opcode's immediate.
Attribute VectorAttribute(std::uint8_t prefix, std::uint8_t map, std::uint8_t op) {
    const bool vzero = map == 1 && op == 0x77 && prefix != 0x62;  // VZEROUPPER/VZEROALL have no ModR/M
    const Attribute modrm = vzero ? 0 : tables::kModrm;
    switch (map) {
        case 1: {
            const bool withByte = (op >= 0x70 && op <= 0x73) || op == 0xC2 || (op >= 0xC4 && op <= 0xC6);
            return tables::Attr(withByte ? Imm::Byte : Imm::None, modrm);
        }
        case 3:
        case 8: return tables::Attr(Imm::Byte, modrm);
        case 10: return tables::Attr(Imm::Dword, modrm);
        default: return modrm;
    }
}

// Walks one instruction, storing its parts as it goes. Plain branches suit
// the common path: the processor predicts them well on real code, and
// branch-free selections measured slower because they lengthen the
// dependency chains.
class InstructionReader {
public:
    InstructionReader(std::span<const std::uint8_t> code, bool is64, DecodedInstruction& out)
        : code_(code), is64_(is64), out_(out) {}

    // The instruction's length, which may exceed the available bytes; 0 when
    // the bytes are not a valid instruction.
    std::uint32_t Read() {
        ReadPrefixes();
        OpcodeMap map = OpcodeMap::OneByte;
        std::uint8_t key = 0;
        Attribute attr = 0;
        if (!ReadOpcode(map, key, attr)) return 0;
        if ((attr & (tables::kUndefined | (is64_ ? tables::kInvalid64 : 0))) != 0) return 0;
        if ((attr & tables::kModrm) != 0) ReadModrm((attr & tables::kRegisterOnly) != 0);
        if (!ModrmFormDefined(map, attr, out_.modrm)) return 0;

        auto imm = static_cast<Imm>(attr & tables::kImmMask);
        if ((attr & tables::kImmediateIfReg01) != 0 && out_.modrm_reg >= 2) imm = Imm::None;  // F6/F7 but TEST
        if ((attr & tables::kXbegin) != 0 && out_.modrm == 0xF8) out_.flags |= F_RELATIVE;
        if ((attr & tables::kSpecial) != 0) {
            const std::uint8_t operation = code_.At(pos_);
            if (!SpecialFormDefined(key, out_, operation, is64_, imm)) return 0;
            if (key == 0x0F) out_.opcode3 = operation;  // 3DNow!
        }
        if (out_.p_lock != 0 && !LockAllowed(map, key, out_)) return 0;
        ReadImmediates(imm);
        return pos_;
    }

private:
    std::uint8_t Take() { return code_.At(pos_++); }

    // Legacy prefixes, then REX in 64-bit mode. A REX that another prefix
    // follows does not count, as on the processor. The loop ends at the first
    // byte past the available ones, which reads as 0.
    void ReadPrefixes() {
        for (;;) {
            std::uint8_t byte = code_.At(pos_);
            while (tables::kPrefixKinds[byte] != tables::PrefixKind::None) {
                RecordLegacyPrefix(byte);
                byte = code_.At(++pos_);
            }
            if (!is64_ || (byte & 0xF0) != 0x40) break;
            out_.rex = byte;
            const std::uint8_t next = code_.At(++pos_);
            if (tables::kPrefixKinds[next] == tables::PrefixKind::None && (next & 0xF0) != 0x40) break;
            out_.rex = 0;
        }
        const std::uint8_t rex = out_.rex;
        if (rex != 0) {
            out_.flags |= F_PREFIX_REX;
            out_.rex_w = (rex >> 3) & 1;
            out_.rex_r = (rex >> 2) & 1;
            out_.rex_x = (rex >> 1) & 1;
            out_.rex_b = rex & 1;
        }
        sizeState_ = (is64_ ? tables::kState64 : 0) | (out_.p_66 != 0 ? tables::kState66 : 0) |
                     (out_.rex_w != 0 ? tables::kStateRexW : 0) | (out_.p_67 != 0 ? tables::kState67 : 0);
    }

    void RecordLegacyPrefix(std::uint8_t byte) {
        switch (tables::kPrefixKinds[byte]) {
            case tables::PrefixKind::Lock: out_.p_lock = byte; break;
            case tables::PrefixKind::Repeat: out_.p_rep = byte; break;
            case tables::PrefixKind::Segment: out_.p_seg = byte; break;
            case tables::PrefixKind::OperandSize: out_.p_66 = byte; break;
            default: out_.p_67 = byte; break;
        }
    }

    // Selects the opcode's map and attributes, reading escape and vector
    // prefix bytes. False for a vector prefix that is not allowed here.
    bool ReadOpcode(OpcodeMap& map, std::uint8_t& key, Attribute& attr) {
        const std::uint8_t op = Take();
        out_.opcode = key = op;
        attr = tables::kOneByteMap[op];
        if (op == 0x0F) {
            out_.opcode2 = key = Take();
            map = OpcodeMap::TwoByte;
            attr = tables::kTwoByteMap[key];
            if (key == 0x38 || key == 0x3A) {
                const std::uint8_t escape = key;
                out_.opcode3 = key = Take();
                map = OpcodeMap::ThreeByte;
                const bool defined = escape == 0x38 ? tables::kMap0F38.Has(key) : tables::kMap0F3A.Has(key);
                const Imm imm = escape == 0x3A ? Imm::Byte : Imm::None;
                attr = defined ? tables::Attr(imm, tables::kModrm) : tables::kUndefined;
            }
        } else if ((attr & tables::kVectorEscape) != 0 && StartsVectorPrefix(op, code_.At(pos_), is64_)) {
            if (out_.p_66 != 0 || out_.p_rep != 0 || out_.p_lock != 0 || out_.rex != 0) return false;
            const VectorPrefix vector = ReadVectorPrefix(code_, pos_ - 1, op);
            if (vector.map == 0) return false;
            pos_ += vector.length - 1;
            out_.opcode = key = Take();
            out_.vex_prefix = op;
            out_.vex_map = vector.map;
            out_.flags |= F_VEX;
            map = OpcodeMap::Vector;
            attr = VectorAttribute(op, vector.map, key);
        }
        return true;
    }

    void ReadModrm(bool registerOnly) {
        const std::uint8_t modrm = Take();
        out_.flags |= F_MODRM;
        out_.modrm = modrm;
        out_.modrm_mod = static_cast<std::uint8_t>(modrm >> 6);
        out_.modrm_reg = (modrm >> 3) & 7;
        out_.modrm_rm = modrm & 7;
        if (modrm >= 0xC0 || registerOnly) return;
        const bool address16 = !is64_ && out_.p_67 != 0;
        const std::uint8_t form = tables::kAddressing[address16 ? 1 : 0][modrm];
        std::uint32_t size = form & tables::kDispSizeMask;
        if ((form & tables::kHasSib) != 0) {
            const std::uint8_t sib = Take();
            out_.flags |= F_SIB;
            out_.sib = sib;
            out_.sib_scale = static_cast<std::uint8_t>(sib >> 6);
            out_.sib_index = (sib >> 3) & 7;
            out_.sib_base = sib & 7;
            if (modrm < 0x40 && out_.sib_base == 5) size = 4;
        }
        if ((form & tables::kDisp32Only) != 0 && is64_) out_.flags |= F_RIP_RELATIVE;
        out_.disp = static_cast<std::uint32_t>(code_.Little(pos_, size));
        out_.flags |= kDisplacementFlags[size];
        pos_ += size;
    }

    void ReadImmediates(Imm imm) {
        const std::uint32_t size = tables::kImmediateSizes[static_cast<unsigned>(imm)][sizeState_];
        out_.imm = code_.Little(pos_, size);
        out_.flags |= kImmediateFlags[size] | kRelativeFlags[static_cast<unsigned>(imm)];
        pos_ += size;
        if (imm >= Imm::FarPointer) [[unlikely]] {
            const std::uint32_t secondSize = imm == Imm::FarPointer ? 2 : 1;
            out_.imm2 = static_cast<std::uint16_t>(code_.Little(pos_, secondSize));
            out_.flags |= F_IMM2;
            pos_ += secondSize;
        }
    }

    CodeBytes code_;
    std::uint32_t pos_ = 0;
    unsigned sizeState_ = 0;  // index into kImmediateSizes
    bool is64_;
    DecodedInstruction& out_;
};

}  // namespace

std::uint32_t Decode(std::span<const std::uint8_t> code, CodeMode mode, DecodedInstruction& out) {
    out = DecodedInstruction{};
    InstructionReader reader(code, mode == CodeMode::x86_64, out);
    const std::uint32_t length = reader.Read();
    if (length != 0 && length <= std::min<std::size_t>(code.size(), kMaxInstructionLength)) [[likely]] {
        out.len = static_cast<std::uint8_t>(length);
        return length;
    }
    out = DecodedInstruction{};
    out.flags = F_ERROR;
    return 0;
}

}  // namespace corvalent::disasm
