/*
 * Compares a module's export tables in the target with those of the clean image and reports each
 * difference as a finding that carries what is needed to undo it. The directory entry is checked
 * first, because the entry it returns decides which tables of the target are read afterwards. The
 * clean image drives the walk over the names and supplies the expected RVAs. ExportTableReader
 * hides from the walk whether a table lies in the module's copy or elsewhere in the target's
 * memory.
 */
#include "engine/export_scan.h"

#include "core/format.h"

namespace corvalent {
namespace {

// Reads the target's export tables wherever its directory entry points: from
// the module's copy, or from the live target when a hook moved them out.
class ExportTableReader {
public:
    explicit ExportTableReader(const ModuleScan& scan) : scan_(scan), copy_(scan.copy) {}

    // The live target is asked only when the copy cannot give the value, and the result is empty
    // when both fail. T is filled byte by byte from target memory, so it must be a plain data
    // type.
    template <typename T>
    std::optional<T> Read(std::uint64_t rva) const {
        if (const auto value = copy_.Read<T>(rva)) return value;
        T value{};
        if (!scan_.target.ReadBytes(AddressOf(rva), {reinterpret_cast<std::uint8_t*>(&value), sizeof value}))
            return std::nullopt;
        return value;
    }

    // A 32-bit target reaches lower addresses through RVAs that wrap around.
    std::uint64_t AddressOf(std::uint64_t rva) const {
        // With base 0x10000000, RVA 0xF0001000 adds up to 0x100001000, which a 32-bit target sees
        // as 0x1000. Without the mask the address would lie outside its address space.
        const std::uint64_t address = scan_.module.Base + rva;
        return scan_.Is64() ? address : address & 0xFFFFFFFFu;
    }

private:
    const ModuleScan& scan_;
    pe::ByteView copy_;
};

std::string TargetText(const ModuleScan& scan, std::uint64_t address) {
    if (const TModule* region = scan.process.Modules.FindByAddress(address)) return "[" + region->Name + "]";
    return "(unknown_allocated_page)";
}

// The target's export directory entry, reported when it no longer gives the
// clean image's RVA and size: a forged directory answers every look-up.
pe::DataDirectory CheckDirectoryEntry(const ModuleScan& scan, const ExportTableReader& reader) {
    const pe::DataDirectory clean = scan.headers.Directory(pe::kExportDirectory);
    const std::uint32_t field = scan.headers.DirectoryFieldOffset(pe::kExportDirectory);
    const auto current = pe::ByteView(scan.copy).Read<pe::DataDirectory>(field);
    // An entry that cannot be read is treated like an unchanged one: nothing is reported and the
    // scan goes on with the clean entry.
    if (!current || (current->VirtualAddress == clean.VirtualAddress && current->Size == clean.Size)) return clean;

    const TModule& module = scan.module;
    auto hook = scan.NewHook(hkEAT);
    hook->Rva = clean.VirtualAddress;
    hook->Address = module.Base + clean.VirtualAddress;
    hook->Destination = reader.AddressOf(current->VirtualAddress);
    hook->Size = sizeof(pe::DataDirectory);  // the entry's RVA and size go back together
    hook->RestoreAddress = module.Base + field;
    // The RVA fills the low half and the size the high half, the order the two fields have in
    // memory: RVA 0x2000 with size 0x150 gives 0x0000015000002000.
    hook->RestoreData = clean.VirtualAddress | std::uint64_t{clean.Size} << 32;
    hook->InfoText = Format("0x%x [0x%x bytes] -> 0x%x [0x%x bytes] %s", hook->Address, clean.Size, hook->Destination,
                            current->Size, TargetText(scan, hook->Destination));
    hook->TypeText = module.Contains(hook->Destination) ? "EAT - Directory (Hidden)" : "EAT - Directory";
    hook->ObjectText = Format("[%d]%s!%s->EXPORT_DIRECTORY", scan.process.Pid, scan.process.Name, module.Name);
    scan.Report(std::move(hook));
    // Handing back the target's own entry makes the name walk read the tables that the target's
    // directory now leads to.
    return *current;
}

}  // namespace

void ScanExports(const ModuleScan& scan) {
    const pe::ByteView clean(scan.clean);
    const ExportTableReader target(scan);
    const std::uint32_t cleanDirectoryRva = scan.headers.Directory(pe::kExportDirectory).VirtualAddress;
    if (cleanDirectoryRva == 0) return;
    const pe::DataDirectory entry = CheckDirectoryEntry(scan, target);
    const auto cleanDirectory = clean.Read<pe::ExportDirectory>(cleanDirectoryRva);
    const auto copyDirectory = target.Read<pe::ExportDirectory>(entry.VirtualAddress);
    if (!cleanDirectory || !copyDirectory) return;

    const TModule& module = scan.module;
    for (std::uint32_t i = 0; i < cleanDirectory->NumberOfNames; ++i) {
        const auto nameRva = clean.Read<std::uint32_t>(cleanDirectory->AddressOfNames + std::uint64_t{i} * 4);
        // A name's position leads to an index and the index to a function: for i = 3 the index is
        // read 6 bytes into the ordinal table, and an index of 5 then selects the RVA 20 bytes
        // into the function table.
        const auto cleanIndex = clean.Read<std::uint16_t>(cleanDirectory->AddressOfNameOrdinals + std::uint64_t{i} * 2);
        const auto cleanRva =
            cleanIndex ? clean.Read<std::uint32_t>(cleanDirectory->AddressOfFunctions + std::uint64_t{*cleanIndex} * 4)
                       : std::nullopt;
        if (!nameRva || !cleanRva) break;  // the clean tables end here
        // The target's tables, wherever the target's directory now points.
        if (i >= copyDirectory->NumberOfNames) break;
        // An unreadable index skips just this name, whereas the end of either name table ends the
        // loop.
        const auto copyIndex = target.Read<std::uint16_t>(copyDirectory->AddressOfNameOrdinals + std::uint64_t{i} * 2);
        if (!copyIndex) continue;
        const std::uint64_t slotRva = copyDirectory->AddressOfFunctions + std::uint64_t{*copyIndex} * 4;
        const auto currentRva = target.Read<std::uint32_t>(slotRva);
        // A slot that is unreadable or zero leads nowhere and is not reported as a redirection.
        if (!currentRva || *currentRva == 0 || *currentRva == *cleanRva) continue;

        auto hook = scan.NewHook(hkEAT);
        hook->Rva = *cleanRva;
        hook->Address = module.Base + *cleanRva;
        hook->Destination = target.AddressOf(*currentRva);
        // One slot is a 4-byte RVA, unlike the 8 bytes of the directory entry.
        hook->Size = 4;
        // The address comes from the table the target uses now, so for a moved table the write
        // goes to the moved slot and not to the original place.
        hook->RestoreAddress = target.AddressOf(slotRva);
        hook->RestoreData = *cleanRva;
        hook->InfoText = Format("0x%x -> 0x%x %s", hook->Address, hook->Destination, TargetText(scan, hook->Destination));
        hook->TypeText = module.Contains(hook->Destination) ? "EAT - Local (Hidden)" : "EAT - Intermodular";
        // The name is taken from the clean image, so altered name strings in the target do not
        // reach the report. It is empty when it cannot be read.
        const std::string_view name = clean.CString(*nameRva).value_or(std::string_view());
        hook->ObjectText = Format("[%d]%s!%s->%s", scan.process.Pid, scan.process.Name, module.Name, name);
        scan.Report(std::move(hook));
    }
}

}  // namespace corvalent
