#include "disasm/disassembler.h"

#include <capstone/capstone.h>

namespace corvalent::disasm {
namespace {

bool InGroup(const cs_insn& insn, std::uint8_t group) {
    for (std::uint8_t i = 0; i < insn.detail->groups_count; ++i)
        if (insn.detail->groups[i] == group) return true;
    return false;
}

BranchType BranchOf(const cs_insn& insn) {
    if (InGroup(insn, CS_GRP_CALL)) return BranchType::Call;
    if (InGroup(insn, CS_GRP_RET)) return BranchType::Return;
    if (InGroup(insn, CS_GRP_JUMP)) return insn.id == X86_INS_JMP || insn.id == X86_INS_LJMP ? BranchType::Jump
                                                                                               : BranchType::ConditionalJump;
    return BranchType::None;
}

}  // namespace

struct Disassembler::Engine {
    csh handle = 0;
    bool open = false;
};

Disassembler::Disassembler(CodeMode mode) : engine_(std::make_unique<Engine>()) {
    const cs_mode csMode = mode == CodeMode::x86_64 ? CS_MODE_64 : CS_MODE_32;
    engine_->open = cs_open(CS_ARCH_X86, csMode, &engine_->handle) == CS_ERR_OK;
    if (engine_->open) cs_option(engine_->handle, CS_OPT_DETAIL, CS_OPT_ON);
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
    result.branch = BranchOf(*insn);
    if (InGroup(*insn, CS_GRP_INT) || InGroup(*insn, CS_GRP_IRET) || InGroup(*insn, CS_GRP_PRIVILEGE) ||
        insn->id == X86_INS_SYSCALL || insn->id == X86_INS_SYSENTER)
        result.category = kCategorySystem;
    cs_free(insn, count);
    return result;
}

std::string Disassembler::Text(std::span<const std::uint8_t> code, std::uint64_t address) const {
    const auto instruction = Disassemble(code, address);
    return instruction ? instruction->text : std::string("???");
}

std::uint8_t DisassemblyStyle(const Instruction& instruction) {
    switch (instruction.branch) {
    case BranchType::Call: return 2;
    case BranchType::Jump: return 3;
    case BranchType::Return: return 5;
    case BranchType::ConditionalJump: return 4;
    case BranchType::None: break;
    }
    return instruction.category == kCategorySystem ? 6 : 1;
}

}  // namespace corvalent::disasm
