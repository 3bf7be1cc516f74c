#include "engine/lazy_import.h"

#include <string_view>
#include <vector>

#include "discovery/exports.h"
#include "disasm/length_decoder.h"
#include "pe/import_table.h"

namespace corvalent {
namespace {

// A stub is a short function: the look-up, the store and the call or jump on.
constexpr std::uint32_t kStubWindow = 160;
constexpr std::size_t kMaxNameLength = 128;

struct StubReferences {
    bool storesSlot = false;
    std::vector<std::uint64_t> addresses;  // RVAs the stub takes the address of or reads
};

StubReferences ReadStub(const ModuleScan& scan, std::uint64_t stubRva, std::uint64_t slotRva) {
    StubReferences found;
    const std::uint64_t base = scan.module.Base;
    for (std::uint32_t offset = 0; offset < kStubWindow;) {
        const std::uint64_t at = stubRva + offset;
        if (at >= scan.clean.size()) break;
        disasm::DecodedInstruction instruction;
        const std::span<const std::uint8_t> code = scan.clean.subspan(static_cast<std::size_t>(at));
        const std::uint32_t length = disasm::Decode(code.first(std::min<std::size_t>(code.size(), 15)), scan.Mode(), instruction);
        if (length == 0) break;
        offset += length;
        std::optional<std::uint64_t> address;
        const bool moffs = !scan.Is64() && (instruction.opcode == 0xA1 || instruction.opcode == 0xA3);
        if (moffs && instruction.imm >= base) {
            address = instruction.imm - base;  // mov eax, [abs32] / mov [abs32], eax
        } else if (instruction.flags & disasm::F_RIP_RELATIVE) {
            address = at + length + static_cast<std::int64_t>(static_cast<std::int32_t>(instruction.disp));
        } else if (!scan.Is64() && (instruction.flags & disasm::F_MODRM) && instruction.modrm_mod == 0 &&
                   instruction.modrm_rm == 5 && instruction.disp >= base) {
            address = instruction.disp - base;  // [abs32]
        } else if (!scan.Is64() && !moffs && (instruction.flags & disasm::F_IMM32) && !(instruction.flags & disasm::F_RELATIVE) &&
                   instruction.imm >= base) {
            address = instruction.imm - base;  // push offset, mov reg or [esp+n], offset
        }
        if (!address) continue;
        const bool store = instruction.opcode == 0x89 || (moffs && instruction.opcode == 0xA3);
        if (store && *address == slotRva) found.storesSlot = true;
        found.addresses.push_back(*address);
    }
    return found;
}

// "msvcrt.dll" or "msvcrt" for the module file msvcrt.dll.
bool NamesFile(std::string_view name, std::string_view fileName) {
    const std::string upper = UpperAscii(name);
    const std::string file = UpperAscii(fileName);
    return upper == file || upper + ".DLL" == file;
}

// Whether the exporter is the library the stub names (the one it looks the
// function up in), or one the module's import table binds: a DLL of another
// name exporting the same function (a proxy) is neither.
bool StubsLibrary(const ModuleScan& scan, const StubReferences& stub, const TModule& exporter) {
    const pe::ByteView image(scan.clean);
    for (const std::uint64_t address : stub.addresses) {
        const auto name = image.CString(address, kMaxNameLength);
        if (name && !name->empty() && NamesFile(*name, exporter.FileName())) return true;
    }
    for (const pe::ImportedModule& imported : pe::ReadImports(scan.headers)) {
        const TModule* bound =
            FindImportedLibrary(scan.process.Modules, scan.apiSets, imported.library, scan.module);
        if (bound == &exporter) return true;
    }
    return false;
}

}  // namespace

bool ResolvedByItsOwnStub(const ModuleScan& scan, std::uint64_t slotRva, std::uint64_t clean, std::uint64_t current) {
    if (!scan.module.Contains(clean)) return false;
    TModule* exporter = scan.process.Modules.FindByAddress(current);
    if (exporter == nullptr || exporter->Base == scan.module.Base) return false;
    const StubReferences stub = ReadStub(scan, clean - scan.module.Base, slotRva);
    if (!stub.storesSlot || !StubsLibrary(scan, stub, *exporter)) return false;
    scan.environment.database.LoadExports(*exporter, scan.environment.system);
    if (exporter->Exports == nullptr) return false;
    const pe::ByteView image(scan.clean);
    const std::uint64_t rva = current - exporter->Base;
    for (const std::uint64_t address : stub.addresses) {
        const auto name = image.CString(address, kMaxNameLength);
        if (!name || name->empty()) continue;
        for (const TExport& function : *exporter->Exports)
            if (!function.Forwarded && function.Rva == rva && function.Name == *name) return true;
    }
    return false;
}

}  // namespace corvalent
