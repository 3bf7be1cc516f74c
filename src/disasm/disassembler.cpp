#include "disasm/disassembler.h"

#include <capstone/capstone.h>

namespace corvalent::disasm {

struct Disassembler::Engine {
    csh handle = 0;
    bool open = false;
};

Disassembler::Disassembler(CodeMode mode) : engine_(std::make_unique<Engine>()) {
    const cs_mode csMode = mode == CodeMode::x86_64 ? CS_MODE_64 : CS_MODE_32;
    engine_->open = cs_open(CS_ARCH_X86, csMode, &engine_->handle) == CS_ERR_OK;
}

Disassembler::~Disassembler() {
    if (engine_->open) cs_close(&engine_->handle);
}

std::optional<Instruction> Disassembler::Disassemble(std::span<const std::uint8_t> code,
                                                     std::uint64_t address) const {
    if (!engine_->open || code.empty()) return std::nullopt;
    cs_insn* insn = nullptr;
    const size_t count = cs_disasm(engine_->handle, code.data(), code.size(), address, 1, &insn);
    if (count == 0) return std::nullopt;
    Instruction result;
    result.text = insn->mnemonic;
    if (insn->op_str[0] != '\0') {
        result.text += ' ';
        result.text += insn->op_str;
    }
    result.length = insn->size;
    cs_free(insn, count);
    return result;
}

}  // namespace corvalent::disasm
