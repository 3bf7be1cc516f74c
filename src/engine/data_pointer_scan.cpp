#include "engine/data_pointer_scan.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/format.h"
#include "engine/lazy_import.h"
#include "engine/loader_slots.h"
#include "engine/wine_host.h"

namespace corvalent {
namespace {

// Whether the file initialises the slot to one of the module's functions.
// Writable data is the program's to change; only such slots are judged there.
bool InitialisedToCode(const ModuleScan& scan, std::uint64_t cleanValue) {
    if (!scan.module.Contains(cleanValue)) return false;
    const pe::SectionHeader* section = SectionHolding(scan.headers, cleanValue - scan.module.Base);
    return section != nullptr && IsCodeSection(*section);
}

// The entries the file gives the table it points a writable slot at (a
// global object's vtable, a static factory's table): a run of relocated
// slots in the module's read-only data. Empty when the slot points at no
// such table (a text, other data).
std::vector<std::uint64_t> FileTableAt(const ModuleScan& scan, std::uint64_t cleanValue) {
    constexpr std::size_t kMaxEntries = 0x100;
    const TModule& module = scan.module;
    if (!module.Contains(cleanValue) || !module.Relocations) return {};
    const pe::SectionHeader* section = SectionHolding(scan.headers, cleanValue - module.Base);
    if (section == nullptr || IsCodeSection(*section) || (section->Characteristics & pe::kSectionWrite) != 0) return {};
    std::vector<std::uint64_t> entries;
    const std::uint32_t width = scan.PointerSize();
    for (std::uint64_t at = cleanValue; entries.size() < kMaxEntries; at += width) {
        const pe::TReloc* slot = module.Relocations->Find(at);
        const auto value = slot != nullptr && slot->Address == at ? ReadPointer(scan.clean, at - module.Base, width) : std::nullopt;
        if (!value) break;
        entries.push_back(*value);
    }
    return entries;
}

// Whether the table at `address` in the target holds the file's entries: a
// copy the program keeps elsewhere, which leads where the file's does.
bool HoldsTheFilesTable(const ModuleScan& scan, std::span<const std::uint64_t> entries, std::uint64_t address) {
    const std::uint32_t width = scan.PointerSize();
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (scan.ReadCell(address + i * width, width) != entries[i]) return false;
    return true;
}

void ReportDataPointer(const ModuleScan& scan, const pe::TReloc& reloc, const std::string& sectionName,
                       std::uint64_t sectionStart, std::uint64_t clean, std::uint64_t current) {
    const TModule* region = scan.process.Modules.FindByAddress(current);
    auto hook = scan.NewHook(hkPointer);
    hook->Rva = reloc.Rva;
    hook->Address = reloc.Address;
    hook->Destination = current;
    hook->RestoreAddress = reloc.Address;
    hook->RestoreData = clean;
    hook->ObjectText = Format("[%d] %s!", scan.process.Pid, scan.process.Name) + scan.module.Name + "::[" + sectionName +
                       "]+" + Format("0x%x", reloc.Rva - sectionStart);
    if (region == nullptr) {
        // Into memory no listed entry holds: heap or a private allocation, the strongest sign of a hook.
        hook->Level = 0;
        hook->TypeText = "[.data] PTR - Unknown Region";
        hook->InfoText = Format(AddressFormat("0x%.8x -> 0x%.8x (unknown region)", scan.Is64()), clean, current);
    } else {
        const bool local = region->Base == scan.module.Base;
        hook->Level = local ? 3 : 2;
        hook->TypeText = local ? "[.data] PTR - Local" : "[.data] PTR - Intermodular";
        hook->InfoText = Format(AddressFormat("0x%.8x -> 0x%.8x [%s]", scan.Is64()), clean, current, region->Name);
    }
    scan.Report(std::move(hook));
}

// Whether the slot still means what the file says: the file points it at
// one of the module's import stubs (jmp [slot] of its address table), and it
// now holds the function that stub leads to (a table filled in at run time
// with the imported functions themselves).
bool HoldsTheStubsImport(const ModuleScan& scan, std::uint64_t clean, std::uint64_t current) {
    if (!scan.module.Contains(clean)) return false;
    const std::uint64_t stub = clean - scan.module.Base;
    const pe::ByteView code(scan.clean);
    if (code.ReadOr<std::uint8_t>(stub, 0) != 0xFF || code.ReadOr<std::uint8_t>(stub + 1, 0) != 0x25) return false;
    const auto operand = code.Read<std::uint32_t>(stub + 2);
    if (!operand) return false;
    std::uint64_t slot = 0;
    if (scan.Is64()) {
        slot = stub + 6 + static_cast<std::int64_t>(static_cast<std::int32_t>(*operand));
    } else {
        if (*operand < scan.module.Base) return false;
        slot = *operand - scan.module.Base;
    }
    return ReadPointer(scan.copy, slot, scan.PointerSize()) == current;
}

// Whether a slot overlaps one of the ranges (in ascending order).
bool InsideCompared(std::span<const pe::CodeRange> ranges, std::uint64_t rva, std::uint32_t width) {
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), rva + width - 1,
                                        [](std::uint64_t at, const pe::CodeRange& range) { return at < range.start; });
    return after != ranges.begin() && rva < std::uint64_t{std::prev(after)->start} + std::prev(after)->length;
}

}  // namespace

void ScanDataPointers(const ModuleScan& scan, const pe::SectionHeader& section,
                      std::span<const pe::CodeRange> comparedCode) {
    const TModule& module = scan.module;
    if (!module.Relocations) return;
    const std::uint64_t start = section.VirtualAddress;
    const std::uint64_t end = start + section.SizeOfRawData;
    const std::string sectionName = pe::SectionName(section);
    const bool writable = (section.Characteristics & pe::kSectionWrite) != 0;
    module.Relocations->ForEachInRvaRange(start, end, [&](const pe::TReloc& reloc) {
        const auto clean = ReadPointer(scan.clean, reloc.Rva, reloc.Width);
        const auto current = ReadPointer(scan.copy, reloc.Rva, reloc.Width);
        if (!clean || !current || *clean == *current || *current == 0) return;
        if (InsideCompared(comparedCode, reloc.Rva, reloc.Width)) return;
        if (IsLoaderFilledSlot(scan.loaderFilledSlots, reloc.Rva)) return;
        if (writable && !InitialisedToCode(scan, *clean)) {
            // A table pointer is judged by where it leads: outside every listed
            // module, or to entries other than the file's table holds.
            const std::vector<std::uint64_t> table = FileTableAt(scan, *clean);
            const bool listed = scan.process.Modules.FindByAddress(*current) != nullptr;
            if (table.empty() || (listed && HoldsTheFilesTable(scan, table, *current))) return;
            ReportDataPointer(scan, reloc, sectionName, start, *clean, *current);
            return;
        }
        if (HoldsTheStubsImport(scan, *clean, *current)) return;
        if (writable && ResolvedByItsOwnStub(scan, reloc.Rva, *clean, *current)) return;
        if (scan.process.Modules.FindByAddress(*current) == nullptr && IsWineHostDispatcher(scan, *current)) return;
        ReportDataPointer(scan, reloc, sectionName, start, *clean, *current);
    });
}

}  // namespace corvalent
