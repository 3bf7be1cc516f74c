#include "discovery/code_references.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/activity.h"
#include "core/log.h"
#include "disasm/length_decoder.h"
#include "discovery/references.h"
#include "target/pointer_reader.h"

namespace corvalent {
namespace {

constexpr std::uint64_t kUnexaminedTail = 27;  // the last 27 bytes never start an examined instruction

struct PointerCell {
    std::uint64_t address = 0;
    std::uint32_t width = 0;
    const char* type = nullptr;
};

// The pointer cell of CALL/JMP through an absolute (32-bit) or RIP-relative
// (64-bit) memory operand; nothing for every other instruction.
std::optional<PointerCell> PointerCellOf(const disasm::DecodedInstruction& decoded, std::uint64_t address,
                                         std::uint32_t length, bool is64) {
    if (decoded.opcode != 0xFF || (decoded.modrm != 0x15 && decoded.modrm != 0x25)) return std::nullopt;
    // VEX-encoded bytes are another instruction; FS and GS have a base of
    // their own, so the displacement is no flat address; and without a
    // 32-bit displacement (address-size prefix in 32-bit code) there is no cell.
    if (decoded.vex_prefix != 0 || decoded.p_seg == 0x64 || decoded.p_seg == 0x65) return std::nullopt;
    if ((decoded.flags & disasm::F_DISP32) == 0) return std::nullopt;
    const bool call = decoded.modrm == 0x15;
    if (!is64) return PointerCell{decoded.disp, 4, call ? "CALL DWORD PTR []" : "JMP DWORD PTR []"};
    const auto displacement = static_cast<std::int64_t>(static_cast<std::int32_t>(decoded.disp));
    std::uint64_t cell = address + length + static_cast<std::uint64_t>(displacement);
    if (decoded.p_67 != 0) cell &= 0xFFFFFFFF;  // [eip + disp32]
    return PointerCell{cell, 8, call ? "CALL QWORD PTR []" : "JMP QWORD PTR []"};
}

class ReferenceWalk {
public:
    ReferenceWalk(TModule& module, TProcess& process, Environment& environment)
        : module_(module), process_(process), environment_(environment), pages_(environment.system, process.Ref()) {}

    // The references of the entry's copy.
    std::unique_ptr<TRefList> Run(std::span<const std::uint8_t> bytes) {
        auto references = std::make_unique<TRefList>();
        const auto mode = module_.Is64Bit ? disasm::CodeMode::x86_64 : disasm::CodeMode::x86_32;
        PeriodicYield yield;
        disasm::DecodedInstruction decoded;
        for (std::size_t offset = 0; offset + kUnexaminedTail < bytes.size();) {
            yield();
            const std::uint32_t length = disasm::Decode(bytes.subspan(offset), mode, decoded);
            if (length != 0 && decoded.opcode == 0xFF) Examine(decoded, offset, length, *references);
            offset += length != 0 ? length : 1;
        }
        return references;
    }

private:
    // Adds the instruction's reference when its pointer leads into a listed
    // entry. A cell that cannot be read gives none and the walk goes on, also
    // when the target freed or re-protected the cell's page since the copy.
    void Examine(const disasm::DecodedInstruction& decoded, std::uint64_t offset, std::uint32_t length,
                 TRefList& references) {
        const std::uint64_t origin = module_.Base + offset;
        const auto cell = PointerCellOf(decoded, origin, length, module_.Is64Bit);
        if (!cell) return;
        const auto target = pages_.ReadCell(cell->address, cell->width);
        if (!target) return;
        TModule* targetModule = process_.Modules.FindByAddress(*target);
        if (targetModule == nullptr || targetModule->Kind == mkPagefile) return;
        EnsureExports(*targetModule);
        references.Add({&module_, targetModule, origin, *target, cell->type, targetModule->Base == module_.Base});
    }

    // Each target entry is asked once per walk, not once per reference.
    void EnsureExports(TModule& target) {
        if (std::find(exportsAsked_.begin(), exportsAsked_.end(), &target) != exportsAsked_.end()) return;
        exportsAsked_.push_back(&target);
        environment_.database.LoadExports(target, environment_.system);
    }

    TModule& module_;
    TProcess& process_;
    Environment& environment_;
    TargetPointerReader pages_;
    std::vector<const TModule*> exportsAsked_;
};

}  // namespace

std::int32_t GetCodeReferences(TModule& module, TProcess& process, Environment& environment) {
    const ProcessRef target = process.Ref();
    const std::unique_ptr<const MemoryCopy> copy =
        ReadTargetRegion(environment.system, target, module.Base, module.Size);
    if (!copy) {
        LogErrorFmt("Could not examine region %s", module.Name);
        return 0;
    }
    SetStatusTextFmt(AddressFormat("Walking through \"%s\" @ 0x%.8x", target.Is64), module.Name, module.Base);
    auto references = ReferenceWalk(module, process, environment).Run(copy->Bytes());
    const auto count = static_cast<std::int32_t>(references->Count());
    module.References = std::move(references);
    SetStatusTextFmt("Got %d references for %s", count, module.Name);
    return count;
}

}  // namespace corvalent
