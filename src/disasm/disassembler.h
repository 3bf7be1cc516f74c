#pragma once
// Renders single x86 instructions as Intel-syntax text with Capstone, with
// what the disassembly view colours them by.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace corvalent::disasm {

enum class CodeMode { x86_32, x86_64 };

enum class BranchType : std::uint8_t {
    None,
    Call,
    Jump,             // unconditional jump
    ConditionalJump,  // and the other branches: loop, jcxz, xbegin...
    Return,
};

// Instructions the listing marks: interrupts (int3 breakpoints included),
// system calls and privileged instructions.
inline constexpr std::uint32_t kCategorySystem = 1;

struct Instruction {
    std::string text;  // "mnemonic operands"
    std::uint32_t length = 0;
    BranchType branch = BranchType::None;
    std::uint32_t category = 0;  // kCategorySystem or 0
};

class Disassembler {
public:
    explicit Disassembler(CodeMode mode);
    ~Disassembler();
    Disassembler(const Disassembler&) = delete;
    Disassembler& operator=(const Disassembler&) = delete;

    // Decodes the instruction at the start of `code`, as if it stood at
    // `address`; nothing when the bytes do not form a valid instruction.
    std::optional<Instruction> Disassemble(std::span<const std::uint8_t> code, std::uint64_t address) const;

    // The instruction's text, or "???" for bytes that are no instruction.
    std::string Text(std::span<const std::uint8_t> code, std::uint64_t address) const;

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

// The colour class of a listing row: 1 plain, 2 call, 3 jump, 4 other
// branch, 5 return, 6 system instruction.
std::uint8_t DisassemblyStyle(const Instruction& instruction);

}  // namespace corvalent::disasm
