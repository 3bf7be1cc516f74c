#include "engine/guard_pointers.h"

#include "core/format.h"
#include "engine/loader_slots.h"
#include "target/path_normalization.h"

namespace corvalent {
namespace {

// The loader's ntdll of the system: by its name, its loader entry and its
// folder (the system's, or the one of the 32-bit system files beside it).
bool IsSystemNtdll(const TModule& module, const SystemDirectories& directories) {
    if (module.Kind != mkModule || UpperAscii(module.FileName()) != "NTDLL.DLL") return false;
    return IsInSystemDirectory(module.Path, directories);
}

// Whether the address lies in an executable section of a system ntdll, by its clean image.
bool InSystemNtdllCode(const ModuleScan& scan, std::uint64_t address) {
    for (const auto& entry : scan.process.Modules) {
        const TModule& module = *entry;
        if (!module.Contains(address) || !module.CleanImage || !IsSystemNtdll(module, scan.environment.directories)) continue;
        const auto headers = pe::PeImage::Parse(pe::ByteView(module.CleanImage->Bytes()), pe::Layout::Image);
        const pe::SectionHeader* section = headers ? SectionHolding(*headers, address - module.Base) : nullptr;
        if (section != nullptr && IsCodeSection(*section)) return true;
    }
    return false;
}

void ReportGuardPointer(const ModuleScan& scan, const GuardSlot& slot, std::uint64_t clean, std::uint64_t current) {
    const TModule* region = scan.process.Modules.FindByAddress(current);
    auto hook = scan.NewHook(hkPointer);
    hook->Rva = slot.rva;
    hook->Address = scan.module.Base + slot.rva;
    hook->Size = scan.PointerSize();
    hook->Destination = current;
    hook->RestoreAddress = hook->Address;
    hook->RestoreData = clean;
    hook->Level = 0;  // every instrumented call of the module goes through it
    hook->ObjectText = Format("[%d] %s!", scan.process.Pid, scan.process.Name) + scan.module.Name + "::" + std::string(slot.field);
    if (region == nullptr) {
        hook->TypeText = "Guard Pointer - Unknown Region";
        hook->InfoText = Format(AddressFormat("0x%.8x -> 0x%.8x (unknown region)", scan.Is64()), clean, current);
    } else {
        hook->TypeText = region->Base == scan.module.Base ? "Guard Pointer - Local" : "Guard Pointer - Intermodular";
        hook->InfoText = Format(AddressFormat("0x%.8x -> 0x%.8x [%s]", scan.Is64()), clean, current, region->Name);
    }
    scan.Report(std::move(hook));
}

}  // namespace

void ScanGuardPointers(const ModuleScan& scan) {
    const std::uint32_t width = scan.PointerSize();
    for (const GuardSlot& slot : GuardPointerSlotsOf(scan.headers, scan.module)) {
        const auto clean = ReadPointer(scan.clean, slot.rva, width);
        const auto current = ReadPointer(scan.copy, slot.rva, width);
        if (!clean || !current || *clean == *current || InSystemNtdllCode(scan, *current)) continue;
        ReportGuardPointer(scan, slot, *clean, *current);
    }
}

}  // namespace corvalent
