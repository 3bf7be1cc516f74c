#include "engine/export_scan.h"

#include "core/format.h"

namespace corvalent {

void ScanExports(const ModuleScan& scan) {
    const pe::ByteView clean(scan.clean);
    const pe::ByteView copy(scan.copy);
    const std::uint32_t directoryRva = scan.headers.Directory(pe::kExportDirectory).VirtualAddress;
    if (directoryRva == 0 || !copy.Contains(directoryRva, sizeof(pe::ExportDirectory))) return;
    const auto cleanDirectory = clean.Read<pe::ExportDirectory>(directoryRva);
    const auto copyDirectory = copy.Read<pe::ExportDirectory>(directoryRva);
    if (!cleanDirectory || !copyDirectory) return;

    const TModule& module = scan.module;
    for (std::uint32_t i = 0; i < cleanDirectory->NumberOfNames; ++i) {
        const auto nameRva = clean.Read<std::uint32_t>(cleanDirectory->AddressOfNames + std::uint64_t{i} * 4);
        const auto cleanIndex = clean.Read<std::uint16_t>(cleanDirectory->AddressOfNameOrdinals + std::uint64_t{i} * 2);
        const auto cleanRva =
            cleanIndex ? clean.Read<std::uint32_t>(cleanDirectory->AddressOfFunctions + std::uint64_t{*cleanIndex} * 4)
                       : std::nullopt;
        if (!nameRva || !cleanRva) break;  // the clean tables end here
        // The target's tables, wherever the target's directory now points.
        if (!copy.Contains(copyDirectory->AddressOfNames + std::uint64_t{i} * 4, 4)) continue;
        const auto copyIndex = copy.Read<std::uint16_t>(copyDirectory->AddressOfNameOrdinals + std::uint64_t{i} * 2);
        if (!copyIndex) continue;
        const std::uint64_t slotRva = copyDirectory->AddressOfFunctions + std::uint64_t{*copyIndex} * 4;
        const auto currentRva = copy.Read<std::uint32_t>(slotRva);
        if (!currentRva || *currentRva == 0 || *currentRva == *cleanRva) continue;

        auto hook = scan.NewHook(hkEAT);
        hook->Rva = *cleanRva;
        hook->Address = module.Base + *cleanRva;
        // A 32-bit target reaches lower addresses through RVAs that wrap around.
        hook->Destination = module.Base + *currentRva;
        if (!scan.Is64()) hook->Destination &= 0xFFFFFFFFu;
        hook->Size = 4;
        hook->RestoreAddress = module.Base + slotRva;
        hook->RestoreData = *cleanRva;
        if (const TModule* region = scan.process.Modules.FindByAddress(hook->Destination)) {
            hook->InfoText = Format("0x%x -> 0x%x [%s]", hook->Address, hook->Destination, region->Name);
        } else {
            hook->InfoText = Format("0x%x -> 0x%x (unknown_allocated_page)", hook->Address, hook->Destination);
        }
        hook->TypeText = module.Contains(hook->Destination) ? "EAT - Local (Hidden)" : "EAT - Intermodular";
        const std::string_view name = clean.CString(*nameRva).value_or(std::string_view());
        hook->ObjectText = Format("[%d]%s!%s->%s", scan.process.Pid, scan.process.Name, module.Name, name);
        scan.Report(std::move(hook));
    }
}

}  // namespace corvalent
