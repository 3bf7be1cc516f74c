#include "engine/export_scan.h"

#include <algorithm>

#include "core/format.h"

namespace corvalent {
namespace {

// Offsets of the export directory's counts.
constexpr std::uint32_t kNumberOfFunctionsField = 20;
constexpr std::uint32_t kNumberOfNamesField = 24;

// Reads the target's export tables wherever its directory entry points:
// from the scan's copies, or from the live target for what they left out
// or a hook moved elsewhere.
class ExportTableReader {
public:
    explicit ExportTableReader(const ModuleScan& scan) : scan_(scan) {}

    template <typename T>
    std::optional<T> Read(std::uint64_t rva) const {
        T value{};
        if (!scan_.ReadBytes(AddressOf(rva), {reinterpret_cast<std::uint8_t*>(&value), sizeof value})) {
            scan_.NoteUnread(AddressOf(rva), sizeof value);
            return std::nullopt;
        }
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
};

std::string TargetText(const ModuleScan& scan, std::uint64_t address) {
    if (const TModule* region = scan.process.Modules.FindByAddress(address)) return "[" + region->Name + "]";
    return "(unknown_allocated_page)";
}

std::string ExportObject(const ModuleScan& scan, std::string_view what) {
    return Format("[%d]%s!%s->%s", scan.process.Pid, scan.process.Name, scan.module.Name, what);
}

// The target's export directory entry, reported when it no longer gives the
// clean image's RVA and size: a forged directory answers every look-up.
pe::DataDirectory CheckDirectoryEntry(const ModuleScan& scan, const ExportTableReader& reader) {
    const pe::DataDirectory clean = scan.headers.Directory(pe::kExportDirectory);
    const std::uint32_t field = scan.headers.DirectoryFieldOffset(pe::kExportDirectory);
    const auto current = pe::ByteView(scan.copy).Read<pe::DataDirectory>(field);
    if (!current || (current->VirtualAddress == clean.VirtualAddress && current->Size == clean.Size)) return clean;

    const TModule& module = scan.module;
    auto hook = scan.NewHook(hkEAT);
    hook->Rva = clean.VirtualAddress;
    hook->Address = module.Base + clean.VirtualAddress;
    hook->Destination = reader.AddressOf(current->VirtualAddress);
    hook->Size = sizeof(pe::DataDirectory);  // the entry's RVA and size go back together
    hook->RestoreAddress = module.Base + field;
    hook->RestoreData = clean.VirtualAddress | std::uint64_t{clean.Size} << 32;
    hook->InfoText = Format("0x%x [0x%x bytes] -> 0x%x [0x%x bytes] %s", hook->Address, clean.Size, hook->Destination,
                            current->Size, TargetText(scan, hook->Destination));
    hook->TypeText = module.Contains(hook->Destination) ? "EAT - Directory (Hidden)" : "EAT - Directory";
    hook->ObjectText = ExportObject(scan, "EXPORT_DIRECTORY");
    scan.Report(std::move(hook));
    return *current;
}

// One value of the export index (a count, a name or name-ordinal entry) that
// differs from the clean image's; undoing it writes the clean value back.
struct IndexChange {
    std::uint64_t slotRva;  // where the target holds it
    std::uint32_t width;
    std::uint64_t clean;
    std::uint64_t current;
    std::uint64_t leadsTo;  // where the changed index now leads a look-up; 0: nowhere known
    std::string what;       // "EXPORT_DIRECTORY.NumberOfNames", "EXPORT_ORDINALS[5] (GetTickCount)"
};

void ReportIndexChange(const ModuleScan& scan, const ExportTableReader& reader, const IndexChange& change) {
    auto hook = scan.NewHook(hkExportIndex);
    hook->Address = reader.AddressOf(change.slotRva);
    hook->Rva = hook->Address - scan.module.Base;
    hook->Size = change.width;
    hook->OldValue = change.clean;
    hook->NewValue = change.current;
    hook->Destination = change.leadsTo;
    hook->RestoreAddress = hook->Address;
    hook->RestoreData = change.clean;
    hook->InfoText = Format("0x%x -> 0x%x", change.clean, change.current);
    if (change.leadsTo != 0) hook->InfoText += Format(" (leads to 0x%x %s)", change.leadsTo, TargetText(scan, change.leadsTo));
    hook->TypeText = "EAT - Export Index";
    hook->ObjectText = ExportObject(scan, change.what);
    scan.Report(std::move(hook));
}

// Where the function slot at `index` of the target's table leads; 0 when it is empty or unreadable.
std::uint64_t SlotDestination(const ExportTableReader& reader, const pe::ExportDirectory& target, std::uint64_t index) {
    const auto rva = reader.Read<std::uint32_t>(target.AddressOfFunctions + index * 4);
    return rva && *rva != 0 ? reader.AddressOf(*rva) : 0;
}

// The counts of the target's directory: a raised count adds exports the file
// does not have (slots past the clean table, perhaps in a part of the image
// no scanner copied), a lowered one hides exports.
void CheckCounts(const ModuleScan& scan, const ExportTableReader& reader, std::uint32_t directoryRva,
                 const pe::ExportDirectory& clean, const pe::ExportDirectory& target) {
    if (target.NumberOfFunctions != clean.NumberOfFunctions) {
        // The slot of the highest ordinal added: the one a count raised by one reaches.
        const std::uint64_t leadsTo =
            target.NumberOfFunctions > clean.NumberOfFunctions ? SlotDestination(reader, target, target.NumberOfFunctions - 1) : 0;
        ReportIndexChange(scan, reader, {directoryRva + kNumberOfFunctionsField, 4, clean.NumberOfFunctions,
                                         target.NumberOfFunctions, leadsTo, "EXPORT_DIRECTORY.NumberOfFunctions"});
    }
    if (target.NumberOfNames != clean.NumberOfNames) {
        std::uint64_t leadsTo = 0;
        if (target.NumberOfNames > clean.NumberOfNames) {
            const auto index = reader.Read<std::uint16_t>(target.AddressOfNameOrdinals + std::uint64_t{clean.NumberOfNames} * 2);
            if (index) leadsTo = SlotDestination(reader, target, *index);
        }
        ReportIndexChange(scan, reader, {directoryRva + kNumberOfNamesField, 4, clean.NumberOfNames, target.NumberOfNames,
                                         leadsTo, "EXPORT_DIRECTORY.NumberOfNames"});
    }
}

void ReportRedirectedSlot(const ModuleScan& scan, const ExportTableReader& reader, std::uint64_t slotRva,
                          std::uint32_t cleanRva, std::uint32_t currentRva, std::string_view name) {
    const TModule& module = scan.module;
    auto hook = scan.NewHook(hkEAT);
    hook->Rva = cleanRva;
    hook->Address = module.Base + cleanRva;
    hook->Destination = reader.AddressOf(currentRva);
    hook->Size = 4;
    hook->RestoreAddress = reader.AddressOf(slotRva);
    hook->RestoreData = cleanRva;
    hook->InfoText = Format("0x%x -> 0x%x %s", hook->Address, hook->Destination, TargetText(scan, hook->Destination));
    hook->TypeText = module.Contains(hook->Destination) ? "EAT - Local (Hidden)" : "EAT - Intermodular";
    hook->ObjectText = ExportObject(scan, name);
    scan.Report(std::move(hook));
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
    CheckCounts(scan, target, entry.VirtualAddress, *cleanDirectory, *copyDirectory);

    // Name by name, the target's index and function table against the clean
    // image's, wherever the target's directory now points.
    const std::uint32_t names = std::min(cleanDirectory->NumberOfNames, copyDirectory->NumberOfNames);
    for (std::uint32_t i = 0; i < names; ++i) {
        const std::uint64_t nameSlot = std::uint64_t{i} * 4;
        const std::uint64_t ordinalSlot = std::uint64_t{i} * 2;
        const auto nameRva = clean.Read<std::uint32_t>(cleanDirectory->AddressOfNames + nameSlot);
        const auto cleanIndex = clean.Read<std::uint16_t>(cleanDirectory->AddressOfNameOrdinals + ordinalSlot);
        const auto cleanRva =
            cleanIndex ? clean.Read<std::uint32_t>(cleanDirectory->AddressOfFunctions + std::uint64_t{*cleanIndex} * 4)
                       : std::nullopt;
        if (!nameRva || !cleanRva) break;  // the clean tables end here
        const std::string_view name = clean.CString(*nameRva).value_or(std::string_view());

        const auto currentName = target.Read<std::uint32_t>(copyDirectory->AddressOfNames + nameSlot);
        if (currentName && *currentName != *nameRva)
            ReportIndexChange(scan, target, {copyDirectory->AddressOfNames + nameSlot, 4, *nameRva, *currentName, 0,
                                             Format("EXPORT_NAMES[%d] (%s)", i, name)});
        const auto currentIndex = target.Read<std::uint16_t>(copyDirectory->AddressOfNameOrdinals + ordinalSlot);
        if (currentIndex && *currentIndex != *cleanIndex)
            ReportIndexChange(scan, target, {copyDirectory->AddressOfNameOrdinals + ordinalSlot, 2, *cleanIndex, *currentIndex,
                                             SlotDestination(target, *copyDirectory, *currentIndex),
                                             Format("EXPORT_ORDINALS[%d] (%s)", i, name)});

        // The export's own slot; undoing a redirection there touches no other export's.
        const std::uint64_t slotRva = copyDirectory->AddressOfFunctions + std::uint64_t{*cleanIndex} * 4;
        const auto currentRva = target.Read<std::uint32_t>(slotRva);
        if (!currentRva || *currentRva == 0 || *currentRva == *cleanRva) continue;
        ReportRedirectedSlot(scan, target, slotRva, *cleanRva, *currentRva, name);
    }
}

}  // namespace corvalent
