#pragma once
// Renders single x86 instructions as Intel-syntax text with Capstone.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace corvalent::disasm {

enum class CodeMode { x86_32, x86_64 };

struct Instruction {
    std::string text;     // "mnemonic operands", as the listing shows it
    std::uint32_t length = 0;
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

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

}  // namespace corvalent::disasm
