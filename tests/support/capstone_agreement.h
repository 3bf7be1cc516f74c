#pragma once
// Capstone as the reference for the length decoder, and the encodings on
// which Capstone 4.0.2 departs from the processor manuals: a length Capstone
// gives that differs from Decode's is a fault of Decode unless one of these
// rules explains it. The differential test and the decoder's fuzzer share them.

#include <capstone/capstone.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disasm/length_decoder.h"

namespace corvalent::testing {

// One instruction on which Decode and Capstone give different lengths.
struct Disagreement {
    std::span<const std::uint8_t> bytes;  // from the instruction's start
    disasm::CodeMode mode;
    std::uint32_t capstoneLength;
    std::uint32_t decodeLength;
    std::string_view capstoneText;
};

namespace capstone_rules {

inline std::uint8_t ByteAt(const Disagreement& d, std::size_t index) {
    return index < d.bytes.size() ? d.bytes[index] : 0;
}

inline bool IsRex(const Disagreement& d, std::uint8_t byte) {
    return d.mode == disasm::CodeMode::x86_64 && (byte & 0xF0) == 0x40;
}

// Where the opcode starts: after the legacy prefixes and, in 64-bit mode, REX.
inline std::size_t OpcodeOffset(const Disagreement& d) {
    constexpr std::array<std::uint8_t, 11> kLegacy{0xF0, 0xF2, 0xF3, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67};
    std::size_t offset = 0;
    while (offset < 15 && (IsRex(d, ByteAt(d, offset)) ||
                           std::find(kLegacy.begin(), kLegacy.end(), ByteAt(d, offset)) != kLegacy.end())) {
        ++offset;
    }
    return offset;
}

// 0x40 stands for any REX.
inline bool HasPrefix(const Disagreement& d, std::initializer_list<std::uint8_t> prefixes) {
    const std::size_t opcode = OpcodeOffset(d);
    for (std::size_t index = 0; index < opcode; ++index) {
        const std::uint8_t kind = IsRex(d, d.bytes[index]) ? 0x40 : d.bytes[index];
        if (std::find(prefixes.begin(), prefixes.end(), kind) != prefixes.end()) return true;
    }
    return false;
}

inline bool RexWBeforeOpcode(const Disagreement& d) {
    const std::size_t opcode = OpcodeOffset(d);
    return opcode > 0 && IsRex(d, d.bytes[opcode - 1]) && (d.bytes[opcode - 1] & 0x08) != 0;
}

inline bool IsKnown(const Disagreement& d);

// Whether the same bytes without the prefixes in `dropped` (0x40 for any REX)
// agree with Capstone, or differ from it only in another known way: then
// those prefixes are what Decode objects to.
inline bool ExplainedWithoutPrefixes(const Disagreement& d, std::initializer_list<std::uint8_t> dropped) {
    const std::size_t opcode = OpcodeOffset(d);
    std::vector<std::uint8_t> kept;
    std::uint32_t removed = 0;
    for (std::size_t index = 0; index < d.bytes.size(); ++index) {
        const std::uint8_t kind = IsRex(d, d.bytes[index]) ? 0x40 : d.bytes[index];
        if (index < opcode && std::find(dropped.begin(), dropped.end(), kind) != dropped.end()) {
            ++removed;
        } else {
            kept.push_back(d.bytes[index]);
        }
    }
    if (removed == 0 || d.capstoneLength <= removed) return false;
    disasm::DecodedInstruction decoded;
    const Disagreement rest{kept, d.mode, d.capstoneLength - removed, disasm::Decode(kept, d.mode, decoded),
                            d.capstoneText};
    return rest.decodeLength == rest.capstoneLength || IsKnown(rest);
}

inline bool IsNearBranch(const Disagreement& d) {
    const std::size_t opcode = OpcodeOffset(d);
    const std::uint8_t op = ByteAt(d, opcode);
    return op == 0xE8 || op == 0xE9 || (op == 0x0F && (ByteAt(d, opcode + 1) & 0xF0) == 0x80);
}

// Capstone reads the instruction two bytes shorter than Decode (rel16 for
// rel32, no immediates for two): Decode's length is two more, or, where those
// bytes take the instruction past 15, Decode rejects it.
inline bool CapstoneTwoBytesShorter(const Disagreement& d) {
    return d.capstoneLength + 2 == d.decodeLength || (d.decodeLength == 0 && d.capstoneLength + 2 > 15);
}

inline bool StartsVectorInstruction(const Disagreement& d) {
    const std::size_t opcode = OpcodeOffset(d);
    const std::uint8_t op = ByteAt(d, opcode), next = ByteAt(d, opcode + 1);
    if (op == 0x8F) return (next & 0x1F) >= 8;
    const bool vex = op == 0xC4 || op == 0xC5 || op == 0x62;
    return vex && (d.mode == disasm::CodeMode::x86_64 || (next & 0xC0) == 0xC0);
}

// Each entry names exactly the encodings it covers; only the first one occurs
// in Wine's code, the others in random candidates and fuzzed code.
struct KnownDifference {
    const char* reason;
    bool (*applies)(const Disagreement&);
};

inline const KnownDifference kKnownDifferences[] = {
    {"MOV CS, r/m (8E /1): Capstone decodes it, processors raise #UD. Met in data inside zlib1.dll's code "
     "section (PE32).",
     [](const Disagreement& d) {
         const std::size_t opcode = OpcodeOffset(d);
         return d.decodeLength == 0 && ByteAt(d, opcode) == 0x8E && ((ByteAt(d, opcode + 1) >> 3) & 7) == 1;
     }},
    {"SWAPGS (0F 01 F8) in 32-bit mode: Capstone decodes it, processors raise #UD outside 64-bit mode.",
     [](const Disagreement& d) {
         const std::size_t opcode = OpcodeOffset(d);
         return d.mode == disasm::CodeMode::x86_32 && d.decodeLength == 0 && ByteAt(d, opcode) == 0x0F &&
                ByteAt(d, opcode + 1) == 0x01 && ByteAt(d, opcode + 2) == 0xF8;
     }},
    {"LOCK on an instruction that cannot be locked: Capstone decodes it, processors raise #UD.",
     [](const Disagreement& d) {
         return d.decodeLength == 0 && ExplainedWithoutPrefixes(d, {0xF0});
     }},
    {"66, F2, F3, LOCK or REX before a VEX, EVEX or XOP prefix: Capstone decodes the instruction, processors "
     "raise #UD.",
     [](const Disagreement& d) {
         return d.decodeLength == 0 && StartsVectorInstruction(d) &&
                ExplainedWithoutPrefixes(d, {0x66, 0xF2, 0xF3, 0xF0, 0x40});
     }},
    {"66 with F2 or F3 on an SSE opcode defined only with 66: Capstone takes the 66; processors take the F2 or F3 "
     "as the opcode's prefix, which leaves it undefined.",
     [](const Disagreement& d) {
         return d.decodeLength == 0 && HasPrefix(d, {0x66}) && ByteAt(d, OpcodeOffset(d)) == 0x0F &&
                ExplainedWithoutPrefixes(d, {0xF2, 0xF3});
     }},
    {"66 or F2 on 0F 78/79 with a memory operand: Capstone reads VMREAD/VMWRITE, which take neither prefix; with "
     "them the opcodes are EXTRQ/INSERTQ, which need register operands.",
     [](const Disagreement& d) {
         const std::size_t opcode = OpcodeOffset(d);
         return d.decodeLength == 0 && HasPrefix(d, {0x66, 0xF2}) && ByteAt(d, opcode) == 0x0F &&
                (ByteAt(d, opcode + 1) & 0xFE) == 0x78 && (ByteAt(d, opcode + 2) >> 6) != 3;
     }},
    {"66 or F2 on 0F 78 with register operands, with another prefix between them (a segment prefix, or REX after "
     "REX): processors read EXTRQ or INSERTQ with two immediates; Capstone no longer takes the 66 or F2 as their "
     "prefix and reads VMREAD.",
     [](const Disagreement& d) {
         const std::size_t opcode = OpcodeOffset(d);
         return HasPrefix(d, {0x66, 0xF2}) && ByteAt(d, opcode) == 0x0F && ByteAt(d, opcode + 1) == 0x78 &&
                (ByteAt(d, opcode + 2) >> 6) == 3 && CapstoneTwoBytesShorter(d);
     }},
    {"3DNow! with the undefined operation byte 0E: Capstone reports FEMMS (whose opcode is 0F 0E).",
     [](const Disagreement& d) {
         const std::size_t opcode = OpcodeOffset(d);
         return d.decodeLength == 0 && ByteAt(d, opcode) == 0x0F && ByteAt(d, opcode + 1) == 0x0F &&
                ByteAt(d, d.capstoneLength - 1) == 0x0E;
     }},
    {"64-bit mode, 67 followed by REX.W: Capstone treats the pair as an operand-size prefix (67 48 0F 58 is ADDPD "
     "to it, 67 48 0F 6C PUNPCKLQDQ, and 67 48 E8 takes rel16); processors give 67 no such meaning.",
     [](const Disagreement& d) {
         if (d.mode != disasm::CodeMode::x86_64 || !HasPrefix(d, {0x67}) || !RexWBeforeOpcode(d)) return false;
         return (IsNearBranch(d) && CapstoneTwoBytesShorter(d)) ||
                (d.decodeLength == 0 && ByteAt(d, OpcodeOffset(d)) == 0x0F);
     }},
    {"66 on a near CALL, JMP or Jcc in 64-bit mode: Capstone takes rel16 as AMD processors do; Decode keeps rel32 "
     "as Intel processors do (and rejects the instruction when rel32 makes it longer than 15 bytes).",
     [](const Disagreement& d) {
         return d.mode == disasm::CodeMode::x86_64 && HasPrefix(d, {0x66}) && IsNearBranch(d) &&
                CapstoneTwoBytesShorter(d);
     }},
    {"66 with F2 or F3 on PUSH imm (64-bit mode) or on a near branch (F2 as BND, 32-bit mode): Capstone drops the "
     "66 and reads a 32-bit operand.",
     [](const Disagreement& d) {
         const bool push = ByteAt(d, OpcodeOffset(d)) == 0x68 && d.mode == disasm::CodeMode::x86_64;
         const bool branch = IsNearBranch(d) && d.mode == disasm::CodeMode::x86_32;
         return HasPrefix(d, {0x66}) && HasPrefix(d, {0xF2, 0xF3}) && (push || branch) &&
                d.capstoneLength == d.decodeLength + 2;
     }},
    {"RET imm16 (C2) with REX.W and 66 or 67 in 64-bit mode: Capstone reads a 32-bit immediate.",
     [](const Disagreement& d) {
         return d.mode == disasm::CodeMode::x86_64 && ByteAt(d, OpcodeOffset(d)) == 0xC2 && RexWBeforeOpcode(d) &&
                HasPrefix(d, {0x66, 0x67}) && d.capstoneLength == d.decodeLength + 2;
     }},
    {"UD1 (0F B9 /r) and UD0 (0F FF /r): Capstone decodes them without the ModR/M byte the manuals give them.",
     [](const Disagreement& d) {
         const std::size_t opcode = OpcodeOffset(d);
         const std::uint8_t op2 = ByteAt(d, opcode + 1);
         return ByteAt(d, opcode) == 0x0F && (op2 == 0xB9 || op2 == 0xFF) && d.capstoneLength == opcode + 2;
     }},
    {"EVEX register forms Capstone reads with a rounding operand ({rn-sae} and the like): Capstone takes one more "
     "byte than the instruction has; the rounding mode lives in EVEX.L'L.",
     [](const Disagreement& d) {
         const std::size_t opcode = OpcodeOffset(d);
         const bool evexRegisterForm = ByteAt(d, opcode) == 0x62 && StartsVectorInstruction(d) &&
                                       (ByteAt(d, opcode + 5) >> 6) == 3;
         return evexRegisterForm && d.decodeLength != 0 && d.capstoneLength == d.decodeLength + 1 &&
                d.capstoneText.find("-sae}") != std::string_view::npos;
     }},
};

inline bool IsKnown(const Disagreement& d) {
    return std::any_of(std::begin(kKnownDifferences), std::end(kKnownDifferences),
                       [&d](const KnownDifference& known) { return known.applies(d); });
}

}  // namespace capstone_rules

// Whether a rule above explains the disagreement.
inline bool IsKnownCapstoneDifference(const Disagreement& d) { return capstone_rules::IsKnown(d); }

// One Capstone handle for one mode, decoding one instruction at a time.
class CapstoneDecoder {
public:
    explicit CapstoneDecoder(disasm::CodeMode mode) {
        const cs_mode csMode = mode == disasm::CodeMode::x86_64 ? CS_MODE_64 : CS_MODE_32;
        if (cs_open(CS_ARCH_X86, csMode, &handle_) == CS_ERR_OK) insn_ = cs_malloc(handle_);
    }
    ~CapstoneDecoder() {
        if (insn_ != nullptr) cs_free(insn_, 1);
        if (handle_ != 0) cs_close(&handle_);
    }
    CapstoneDecoder(const CapstoneDecoder&) = delete;
    CapstoneDecoder& operator=(const CapstoneDecoder&) = delete;

    bool ready() const { return insn_ != nullptr; }

    // The instruction's length, or 0 when Capstone cannot decode the bytes.
    std::uint32_t Length(std::span<const std::uint8_t> code) {
        const std::uint8_t* bytes = code.data();
        std::size_t size = code.size();
        std::uint64_t address = 0;
        return cs_disasm_iter(handle_, &bytes, &size, &address, insn_) ? insn_->size : 0;
    }
    // The text of the instruction Length decoded last.
    std::string Text() const { return std::string(insn_->mnemonic) + ' ' + insn_->op_str; }

private:
    csh handle_ = 0;
    cs_insn* insn_ = nullptr;
};

}  // namespace corvalent::testing
