#include "engine/guard_pages.h"

#include <vector>

#include "core/format.h"

namespace corvalent {
namespace {

// The guarded regions of the whole address space, from address 0 up; as far
// as the queries answer.
std::vector<MemoryRegion> WalkGuardedRegions(const TProcess& process, TargetAccess& system) {
    std::vector<MemoryRegion> guarded;
    const auto handle = system.OpenProcess(
        process.Pid, access::kProcessQueryInformation | access::kProcessVmOperation | access::kProcessVmRead);
    if (!handle) return guarded;
    for (std::uint64_t address = 0;;) {
        const auto region = handle->Query(address);
        if (!region || region->size == 0 || region->base + region->size <= address) break;
        address = region->base + region->size;
        if ((region->protect & memory::kGuard) != 0) guarded.push_back(*region);
    }
    return guarded;
}

void ReportIfOverEntry(TProcess& process, const MemoryRegion& region) {
    constexpr std::uint64_t kPage = 0x1000;
    for (std::uint64_t page = region.base; page < region.base + region.size; page += kPage) {
        const TModule* entry = process.Modules.FindByAddress(page);
        if (entry == nullptr || entry->Kind == mkExecRegion || entry->Kind == mkPagefile) continue;
        auto hook = std::make_unique<THook>();
        hook->Kind = hkPageGuard;
        hook->Address = region.base;
        hook->Size = region.size;
        hook->ObjectText = Format("[%d] %s!", process.Pid, process.Name) + entry->Name + "->REGION" +
                           Format(AddressFormat("[0x%.8x]", process.Is64Bit), region.base);
        hook->InfoText =
            Format(AddressFormat("0x%.8x [0x%x] ==> EXCEPTION_HANDLER", process.Is64Bit), region.base, region.size);
        hook->TypeText = "PAGE_GUARD on Code/Data";
        process.Hooks->Add(std::move(hook));
        return;
    }
}

}  // namespace

void ScanGuardPages(TProcess& process, TargetAccess& system, const std::vector<MemoryRegion>* walked) {
    if (process.Pid == 0) return;
    if (walked != nullptr) {
        for (const MemoryRegion& region : *walked) ReportIfOverEntry(process, region);
        return;
    }
    for (const MemoryRegion& region : WalkGuardedRegions(process, system)) ReportIfOverEntry(process, region);
}

}  // namespace corvalent
