#pragma once
// Opcode tables of the x86 length decoder, written from the instruction
// formats of the Intel and AMD manuals. Every table is built at compile time.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace corvalent::disasm::tables {

// How the immediate (or relative, or address) operand of an opcode is sized.
enum class Imm : std::uint8_t {
    None,
    Byte,
    Word,
    Dword,
    Z,             // 16 or 32 bits by operand size
    V,             // 16, 32 or 64 bits by operand size (B8+r)
    MemoryOffset,  // A0-A3: address-size wide
    Rel8,
    RelZ,          // rel16 or rel32
    FarPointer,    // offset (16 or 32 bits) then a 16-bit selector
    Enter,         // 16-bit frame size then 8-bit nesting level
    BytePair,      // two 8-bit immediates (EXTRQ, INSERTQ)
};

// Attributes of an opcode: the immediate kind in bits 0-3, flag bits, and in
// bits 16-19 the opcode's ModR/M validity class (see kOneByteValidity, kTwoByteValidity).
using Attribute = std::uint32_t;
inline constexpr Attribute kImmMask = 0x000F;
inline constexpr Attribute kModrm = 0x0010;
inline constexpr Attribute kInvalid64 = 0x0020;        // undefined in 64-bit mode
inline constexpr Attribute kUndefined = 0x0040;        // undefined in both modes
inline constexpr Attribute kSpecial = 0x0080;          // validity or operands depend on prefixes: see the decoder
inline constexpr Attribute kVectorEscape = 0x0100;     // C4, C5, 62, 8F: may start a VEX, EVEX or XOP prefix
inline constexpr Attribute kRegisterOnly = 0x0200;     // MOV CR/DR: register operands whatever the mod
inline constexpr Attribute kImmediateIfReg01 = 0x0400; // F6/F7: only TEST (/0, /1) has the immediate
inline constexpr Attribute kXbegin = 0x0800;           // C7: with ModR/M F8 the immediate is relative (XBEGIN)
inline constexpr unsigned kValidityShift = 16;

constexpr Attribute Attr(Imm imm, Attribute bits = 0) { return static_cast<Attribute>(imm) | bits; }
constexpr Attribute Validity(unsigned validityClass) { return validityClass << kValidityShift; }

// Which ModR/M forms of an opcode are defined: by reg for memory operands,
// and by the whole byte (bit n for C0 + n) for register operands.
struct ValidityClass {
    std::uint8_t memoryRegs = 0xFF;
    std::uint64_t registerForms = ~std::uint64_t{0};
};

// Bits 0-63 stand for the ModR/M bytes C0-FF.
constexpr std::uint64_t RegisterForms(std::initializer_list<std::pair<unsigned, unsigned>> ranges) {
    std::uint64_t mask = 0;
    for (const auto& [first, last] : ranges) {
        for (unsigned modrm = first; modrm <= last; ++modrm) mask |= std::uint64_t{1} << (modrm - 0xC0);
    }
    return mask;
}

// Register forms whose reg field is in `regs` (a bit per reg value).
constexpr std::uint64_t RegisterFormsByReg(std::uint8_t regs) {
    std::uint64_t mask = 0;
    for (unsigned reg = 0; reg < 8; ++reg) {
        if (((regs >> reg) & 1) != 0) mask |= std::uint64_t{0xFF} << (reg * 8);
    }
    return mask;
}

constexpr ValidityClass ByReg(std::uint8_t memoryRegs, std::uint8_t registerRegs) {
    return {memoryRegs, RegisterFormsByReg(registerRegs)};
}

// One-byte map classes.
enum : unsigned {
    kAnyForm,
    kMovFromSreg,  // 8C
    kMemoryOnly,   // LEA
    kMovToSreg,    // 8E: no CS
    kPop,          // 8F /0
    kMovImm,       // C6/C7 /0, and C6 F8 / C7 F8 (XABORT, XBEGIN)
    kIncDec,       // FE /0 /1
    kGroup5,       // FF: no /7, far CALL/JMP need memory
    kX87,          // D8-DF: eight classes from here
};
inline constexpr std::array<ValidityClass, 16> kOneByteValidity{{
    {},
    ByReg(0x3F, 0x3F),
    ByReg(0xFF, 0x00),
    ByReg(0x3D, 0x3D),
    ByReg(0x01, 0x01),
    {0x01, RegisterFormsByReg(0x01) | RegisterForms({{0xF8, 0xF8}})},
    ByReg(0x03, 0x03),
    ByReg(0x7F, 0x57),
    // x87: defined memory forms by reg, and the register forms processors
    // execute (including the undocumented aliases such as FSTP1, FCOM2,
    // FXCH4, FFREEP and the no-op FENI, FDISI, FSETPM).
    {0xFF, RegisterForms({{0xC0, 0xFF}})},
    {0xFD, RegisterForms({{0xC0, 0xD0}, {0xD8, 0xE1}, {0xE4, 0xE5}, {0xE8, 0xEE}, {0xF0, 0xFF}})},
    {0xFF, RegisterForms({{0xC0, 0xDF}, {0xE9, 0xE9}})},
    {0xAF, RegisterForms({{0xC0, 0xE4}, {0xE8, 0xF7}})},
    {0xFF, RegisterForms({{0xC0, 0xFF}})},
    {0xDF, RegisterForms({{0xC0, 0xEF}})},
    {0xFF, RegisterForms({{0xC0, 0xD7}, {0xD9, 0xD9}, {0xE0, 0xFF}})},
    {0xFF, RegisterForms({{0xC0, 0xE0}, {0xE8, 0xF7}})},
}};

// Two-byte (0F) map classes.
enum : unsigned {
    kGroup6 = 1,    // 0F 00: no /7; /6 is LKGS, which needs F2 (see the decoder)
    kShiftGroup,    // 0F 71, 0F 72: register forms /2 /4 /6
    kPadLockHash,   // 0F A6 C0, C8, D0
    kPadLockCrypt,  // 0F A7 C0 ... E8
    kMemory,        // memory operand only
    kRegister,      // register operand only
    kGroup8,        // 0F BA /4-/7
    kGroup9,        // 0F C7
};
inline constexpr std::array<ValidityClass, 16> kTwoByteValidity{{
    {},
    ByReg(0x7F, 0x7F),
    ByReg(0x00, 0x54),
    {0x00, RegisterForms({{0xC0, 0xC0}, {0xC8, 0xC8}, {0xD0, 0xD0}})},
    {0x00, RegisterForms({{0xC0, 0xC0}, {0xC8, 0xC8}, {0xD0, 0xD0}, {0xD8, 0xD8}, {0xE0, 0xE0}, {0xE8, 0xE8}})},
    ByReg(0xFF, 0x00),
    ByReg(0x00, 0xFF),
    ByReg(0xF0, 0xF0),
    ByReg(0xFA, 0xC0),
}};

using OpcodeTable = std::array<Attribute, 256>;

constexpr void SetRange(OpcodeTable& table, unsigned first, unsigned last, Attribute attr) {
    for (unsigned op = first; op <= last; ++op) table[op] = attr;
}

constexpr void SetEach(OpcodeTable& table, std::initializer_list<unsigned> ops, Attribute attr) {
    for (const unsigned op : ops) table[op] = attr;
}

constexpr OpcodeTable BuildOneByteMap() {
    OpcodeTable t{};
    // 00-3F: eight ALU rows of r/m,reg / reg,r/m forms, then AL,ib and eAX,iz.
    for (unsigned row = 0x00; row < 0x40; row += 8) {
        SetRange(t, row, row + 3, kModrm);
        t[row + 4] = Attr(Imm::Byte);
        t[row + 5] = Attr(Imm::Z);
    }
    // Segment pushes and pops, decimal adjusts.
    SetEach(t, {0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x27, 0x2F, 0x37, 0x3F}, kInvalid64);
    // 40-5F: INC, DEC (REX in 64-bit mode), PUSH, POP: no operand bytes.
    SetEach(t, {0x60, 0x61}, kInvalid64);                   // PUSHA, POPA
    t[0x62] = kModrm | kInvalid64 | kVectorEscape;          // BOUND, or EVEX
    t[0x63] = kModrm;                                       // ARPL, MOVSXD
    t[0x68] = Attr(Imm::Z);
    t[0x69] = Attr(Imm::Z, kModrm);
    t[0x6A] = Attr(Imm::Byte);
    t[0x6B] = Attr(Imm::Byte, kModrm);
    SetRange(t, 0x70, 0x7F, Attr(Imm::Rel8));
    t[0x80] = Attr(Imm::Byte, kModrm);
    t[0x81] = Attr(Imm::Z, kModrm);
    t[0x82] = Attr(Imm::Byte, kModrm | kInvalid64);
    t[0x83] = Attr(Imm::Byte, kModrm);
    SetRange(t, 0x84, 0x8B, kModrm);
    t[0x8C] = kModrm | Validity(kMovFromSreg);
    t[0x8D] = kModrm | Validity(kMemoryOnly);               // LEA
    t[0x8E] = kModrm | Validity(kMovToSreg);
    t[0x8F] = kModrm | kVectorEscape | Validity(kPop);      // POP r/m, or XOP
    t[0x9A] = Attr(Imm::FarPointer, kInvalid64);
    SetRange(t, 0xA0, 0xA3, Attr(Imm::MemoryOffset));
    t[0xA8] = Attr(Imm::Byte);
    t[0xA9] = Attr(Imm::Z);
    SetRange(t, 0xB0, 0xB7, Attr(Imm::Byte));
    SetRange(t, 0xB8, 0xBF, Attr(Imm::V));
    t[0xC0] = Attr(Imm::Byte, kModrm);
    t[0xC1] = Attr(Imm::Byte, kModrm);
    t[0xC2] = Attr(Imm::Word);
    t[0xC4] = kModrm | kInvalid64 | kVectorEscape;          // LES, or VEX
    t[0xC5] = kModrm | kInvalid64 | kVectorEscape;          // LDS, or VEX
    t[0xC6] = Attr(Imm::Byte, kModrm | Validity(kMovImm));
    t[0xC7] = Attr(Imm::Z, kModrm | kXbegin | Validity(kMovImm));
    t[0xC8] = Attr(Imm::Enter);
    t[0xCA] = Attr(Imm::Word);
    t[0xCD] = Attr(Imm::Byte);
    t[0xCE] = kInvalid64;                                   // INTO
    SetRange(t, 0xD0, 0xD3, kModrm);
    t[0xD4] = Attr(Imm::Byte, kInvalid64);                  // AAM
    t[0xD5] = Attr(Imm::Byte, kInvalid64);                  // AAD
    t[0xD6] = kInvalid64;                                   // SALC
    for (unsigned escape = 0; escape < 8; ++escape) t[0xD8 + escape] = kModrm | Validity(kX87 + escape);
    SetRange(t, 0xE0, 0xE3, Attr(Imm::Rel8));
    SetRange(t, 0xE4, 0xE7, Attr(Imm::Byte));
    t[0xE8] = Attr(Imm::RelZ);
    t[0xE9] = Attr(Imm::RelZ);
    t[0xEA] = Attr(Imm::FarPointer, kInvalid64);
    t[0xEB] = Attr(Imm::Rel8);
    t[0xF6] = Attr(Imm::Byte, kModrm | kImmediateIfReg01);
    t[0xF7] = Attr(Imm::Z, kModrm | kImmediateIfReg01);
    t[0xFE] = kModrm | Validity(kIncDec);
    t[0xFF] = kModrm | Validity(kGroup5);
    return t;
}

constexpr OpcodeTable BuildTwoByteMap() {
    OpcodeTable t{};
    t[0x00] = kModrm | kSpecial | Validity(kGroup6);
    t[0x01] = kModrm | kSpecial;                            // group 7
    SetRange(t, 0x02, 0x03, kModrm);
    SetEach(t, {0x04, 0x0A, 0x0C}, kUndefined);
    t[0x0D] = kModrm;                                       // PREFETCH group
    t[0x0F] = Attr(Imm::Byte, kModrm | kSpecial);           // 3DNow!: the immediate selects the operation
    SetRange(t, 0x10, 0x1F, kModrm);
    SetRange(t, 0x20, 0x23, kModrm | kRegisterOnly);        // MOV CR/DR
    SetRange(t, 0x24, 0x27, kUndefined);
    SetRange(t, 0x28, 0x2F, kModrm);
    SetEach(t, {0x36, 0x39, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F}, kUndefined);
    SetRange(t, 0x40, 0x6F, kModrm);
    t[0x70] = Attr(Imm::Byte, kModrm);
    SetRange(t, 0x71, 0x72, Attr(Imm::Byte, kModrm | Validity(kShiftGroup)));
    t[0x73] = Attr(Imm::Byte, kModrm | kSpecial);           // /3 and /7 need 66
    SetRange(t, 0x74, 0x76, kModrm);
    SetRange(t, 0x78, 0x79, kModrm | kSpecial);             // VMREAD/VMWRITE, EXTRQ/INSERTQ
    SetRange(t, 0x7A, 0x7B, kUndefined);
    SetRange(t, 0x7C, 0x7F, kModrm);
    SetRange(t, 0x80, 0x8F, Attr(Imm::RelZ));
    SetRange(t, 0x90, 0x9F, kModrm);
    t[0xA3] = kModrm;
    t[0xA4] = Attr(Imm::Byte, kModrm);
    t[0xA5] = kModrm;
    t[0xA6] = kModrm | Validity(kPadLockHash);              // VIA PadLock
    t[0xA7] = kModrm | Validity(kPadLockCrypt);
    t[0xAB] = kModrm;
    t[0xAC] = Attr(Imm::Byte, kModrm);
    t[0xAD] = kModrm;
    t[0xAE] = kModrm | kSpecial;                            // group 15
    t[0xAF] = kModrm;
    SetRange(t, 0xB0, 0xBF, kModrm);
    t[0xB8] = kModrm | kSpecial;                            // POPCNT needs F3
    t[0xBA] = Attr(Imm::Byte, kModrm | Validity(kGroup8));
    SetRange(t, 0xC0, 0xC7, kModrm);
    t[0xC2] = Attr(Imm::Byte, kModrm);
    SetRange(t, 0xC4, 0xC6, Attr(Imm::Byte, kModrm));
    t[0xC7] = kModrm | Validity(kGroup9);
    SetRange(t, 0xD0, 0xFF, kModrm);
    for (const unsigned op : {0x13, 0x17, 0x2B, 0xB2, 0xB4, 0xB5, 0xC3, 0xE7}) t[op] |= Validity(kMemory);
    for (const unsigned op : {0x50, 0xC5, 0xD7, 0xF7}) t[op] |= Validity(kRegister);
    // SSE forms defined only with a 66, F2 or F3 prefix.
    for (const unsigned op : {0x6C, 0x6D, 0x7C, 0x7D, 0xD0, 0xD6, 0xE6, 0xF0}) t[op] |= kSpecial;
    return t;
}

inline constexpr OpcodeTable kOneByteMap = BuildOneByteMap();
inline constexpr OpcodeTable kTwoByteMap = BuildTwoByteMap();

// What follows a ModR/M byte with mod != 11: the displacement size in the low
// bits, whether a SIB byte comes first, and whether the form is [disp32],
// which is RIP-relative in 64-bit mode. Indexed by [16-bit addressing][ModR/M].
inline constexpr std::uint8_t kDispSizeMask = 0x07;
inline constexpr std::uint8_t kHasSib = 0x08;
inline constexpr std::uint8_t kDisp32Only = 0x10;

constexpr std::array<std::array<std::uint8_t, 256>, 2> BuildAddressing() {
    std::array<std::array<std::uint8_t, 256>, 2> forms{};
    for (unsigned modrm = 0; modrm < 0xC0; ++modrm) {
        const unsigned mod = modrm >> 6, rm = modrm & 7;
        std::uint8_t form = mod == 1 ? 1 : mod == 2 ? 4 : 0;
        if (rm == 4) form |= kHasSib;
        if (mod == 0 && rm == 5) form = 4 | kDisp32Only;
        forms[0][modrm] = form;
        forms[1][modrm] = mod == 1 ? 1 : (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
    }
    return forms;
}

inline constexpr std::array<std::array<std::uint8_t, 256>, 2> kAddressing = BuildAddressing();

// Size of the (first) immediate by kind and by the prefixes that size it.
// The state packs 64-bit mode (1), 66 (2), REX.W (4) and 67 (8).
inline constexpr unsigned kState64 = 1, kState66 = 2, kStateRexW = 4, kState67 = 8;

constexpr std::uint8_t ImmediateSize(Imm imm, unsigned state) {
    const bool is64 = (state & kState64) != 0, rexW = (state & kStateRexW) != 0;
    const bool operand16 = (state & kState66) != 0 && !rexW, address16 = (state & kState67) != 0;
    switch (imm) {
        case Imm::Byte:
        case Imm::Rel8:
        case Imm::BytePair: return 1;
        case Imm::Word:
        case Imm::Enter: return 2;
        case Imm::Dword: return 4;
        case Imm::Z:
        case Imm::FarPointer: return operand16 ? 2 : 4;
        case Imm::V: return rexW ? 8 : operand16 ? 2 : 4;
        case Imm::MemoryOffset: return is64 ? (address16 ? 4 : 8) : (address16 ? 2 : 4);
        // Near branches in 64-bit mode keep rel32 under 66, as Intel processors do.
        case Imm::RelZ: return !is64 && operand16 ? 2 : 4;
        default: return 0;
    }
}

constexpr std::array<std::array<std::uint8_t, 16>, 16> BuildImmediateSizes() {
    std::array<std::array<std::uint8_t, 16>, 16> sizes{};
    for (unsigned imm = 0; imm < 16; ++imm) {
        for (unsigned state = 0; state < 16; ++state) sizes[imm][state] = ImmediateSize(static_cast<Imm>(imm), state);
    }
    return sizes;
}

inline constexpr std::array<std::array<std::uint8_t, 16>, 16> kImmediateSizes = BuildImmediateSizes();

// A set of byte values.
struct ByteSet {
    std::array<std::uint64_t, 4> words{};

    constexpr bool Has(unsigned value) const { return ((words[(value >> 6) & 3] >> (value & 63)) & 1) != 0; }
    constexpr ByteSet& Add(unsigned first, unsigned last) {
        for (unsigned value = first; value <= last; ++value) words[value >> 6] |= std::uint64_t{1} << (value & 63);
        return *this;
    }
    constexpr ByteSet& Add(std::initializer_list<unsigned> values) {
        for (const unsigned value : values) Add(value, value);
        return *this;
    }
};

// The validity classes as sets of defined ModR/M bytes, indexed by
// [one-byte map 0, other maps 1][class].
constexpr ByteSet DefinedModrmBytes(const ValidityClass& forms) {
    ByteSet defined;
    for (unsigned modrm = 0; modrm < 0xC0; ++modrm) {
        if (((forms.memoryRegs >> ((modrm >> 3) & 7)) & 1) != 0) defined.Add(modrm, modrm);
    }
    defined.words[3] = forms.registerForms;
    return defined;
}

constexpr std::array<std::array<ByteSet, 16>, 2> BuildDefinedModrm() {
    std::array<std::array<ByteSet, 16>, 2> sets{};
    for (unsigned index = 0; index < 16; ++index) {
        sets[0][index] = DefinedModrmBytes(kOneByteValidity[index]);
        sets[1][index] = DefinedModrmBytes(kTwoByteValidity[index]);
    }
    return sets;
}

inline constexpr std::array<std::array<ByteSet, 16>, 2> kDefinedModrm = BuildDefinedModrm();

// Opcodes of the 0F 38 and 0F 3A maps without a VEX or EVEX prefix.
inline constexpr ByteSet kMap0F38 = ByteSet{}
    .Add(0x00, 0x0B).Add({0x10, 0x14, 0x15, 0x17}).Add(0x1C, 0x1E).Add(0x20, 0x25).Add(0x28, 0x2B)
    .Add(0x30, 0x35).Add(0x37, 0x41).Add(0x80, 0x82).Add(0xC8, 0xCD).Add({0xCF, 0xD8}).Add(0xDB, 0xDF)
    .Add({0xF0, 0xF1, 0xF5, 0xF6, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC});
inline constexpr ByteSet kMap0F3A = ByteSet{}
    .Add(0x08, 0x0F).Add(0x14, 0x17).Add(0x20, 0x22).Add(0x40, 0x42).Add(0x44, 0x44).Add(0x60, 0x63)
    .Add({0xCC, 0xCE, 0xCF, 0xDF, 0xF0});  // F0: HRESET

// 3DNow! operations, selected by the byte after the operands of 0F 0F.
inline constexpr ByteSet k3DNowOperations = ByteSet{}
    .Add({0x0C, 0x0D, 0x1C, 0x1D, 0x8A, 0x8E, 0x90, 0x94, 0x96, 0x97, 0x9A, 0x9E, 0xA0, 0xA4, 0xA6,
          0xA7, 0xAA, 0xAE, 0xB0, 0xB4, 0xB6, 0xB7, 0xBB, 0xBF});

// Group 7 (0F 01) with mod == 11: system instructions named by the whole ModR/M byte.
inline constexpr std::uint64_t kGroup7RegisterForms = RegisterForms({
    {0xC0, 0xC6}, {0xC8, 0xCB}, {0xCF, 0xD1}, {0xD4, 0xEA}, {0xEC, 0xFF}});

// Opcodes that accept LOCK (with a memory operand; some only with certain ModR/M reg values).
inline constexpr ByteSet kLockableOneByte = ByteSet{}
    .Add({0x00, 0x01, 0x08, 0x09, 0x10, 0x11, 0x18, 0x19, 0x20, 0x21, 0x28, 0x29, 0x30, 0x31})
    .Add(0x80, 0x83).Add({0x86, 0x87, 0xF6, 0xF7, 0xFE, 0xFF});
inline constexpr ByteSet kLockableTwoByte = ByteSet{}.Add({0xAB, 0xB0, 0xB1, 0xB3, 0xBA, 0xBB, 0xC0, 0xC1, 0xC7});

enum class PrefixKind : std::uint8_t { None, Lock, Repeat, Segment, OperandSize, AddressSize };

constexpr std::array<PrefixKind, 256> BuildPrefixKinds() {
    std::array<PrefixKind, 256> kinds{};
    kinds[0xF0] = PrefixKind::Lock;
    kinds[0xF2] = kinds[0xF3] = PrefixKind::Repeat;
    for (const unsigned segment : {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65}) kinds[segment] = PrefixKind::Segment;
    kinds[0x66] = PrefixKind::OperandSize;
    kinds[0x67] = PrefixKind::AddressSize;
    return kinds;
}

inline constexpr std::array<PrefixKind, 256> kPrefixKinds = BuildPrefixKinds();

}  // namespace corvalent::disasm::tables
