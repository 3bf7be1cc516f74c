#include "engine/wine_host.h"

#include "pe/export_table.h"

namespace corvalent {
namespace {

constexpr char kDispatcherExport[] = "__wine_unix_call_dispatcher";

bool IsNtdll(const TModule& module) { return UpperAscii(module.FileName()) == "NTDLL.DLL"; }

}  // namespace

std::optional<std::uint64_t> WineDispatcherSlot(const pe::PeImage& headers, const TModule& module) {
    if (!IsNtdll(module)) return std::nullopt;
    const auto table = pe::ExportTable::Read(headers);
    const auto index = table ? table->FunctionIndexOfName(kDispatcherExport) : std::nullopt;
    const auto rva = index ? table->FunctionRvaAt(*index) : std::nullopt;
    if (!rva) return std::nullopt;
    return *rva;
}

bool IsWineHostDispatcher(const ModuleScan& scan, std::uint64_t value) {
    for (const auto& module : scan.process.Modules) {
        // The ntdll of the scanned module's own layer: a WOW64 process has two.
        if (!IsNtdll(*module) || module->Is64Bit != scan.Is64() || !module->CleanImage) continue;
        const auto headers = pe::PeImage::Parse(pe::ByteView(module->CleanImage->Bytes()), pe::Layout::Image);
        const auto slot = headers ? WineDispatcherSlot(*headers, *module) : std::nullopt;
        if (!slot) return false;
        return scan.ReadCell(module->Base + *slot, scan.PointerSize()) == value;
    }
    return false;
}

}  // namespace corvalent
