/*
 * Walks the target's address space region by region and reports each guarded region that has a
 * page inside a listed module or mapping.
 */
#include "engine/guard_pages.h"

#include "core/format.h"

namespace corvalent {

void ScanGuardPages(TProcess& process, TargetAccess& system) {
    if (process.Pid == 0) return;
    const auto handle = system.OpenProcess(
        process.Pid, access::kProcessQueryInformation | access::kProcessVmOperation | access::kProcessVmRead);
    if (!handle) return;
    constexpr std::uint64_t kPage = 0x1000;
    for (std::uint64_t address = 0;;) {
        const auto region = handle->Query(address);
        // The last test stops the walk when the end of a region wraps or does not advance, which
        // would otherwise repeat the same query forever.
        if (!region || region->size == 0 || region->base + region->size <= address) return;
        // The address moves on before the filters, so that skipping a region cannot stall the
        // loop.
        address = region->base + region->size;
        if ((region->protect & memory::kGuard) == 0) continue;
        // Each page is looked up because a region may start outside every listed entry and reach
        // one later.
        for (std::uint64_t page = region->base; page < region->base + region->size; page += kPage) {
            const TModule* entry = process.Modules.FindByAddress(page);
            if (entry == nullptr || entry->Kind == mkExecRegion || entry->Kind == mkPagefile) continue;
            auto hook = std::make_unique<THook>();
            hook->Kind = hkPageGuard;
            hook->Address = region->base;
            hook->Size = region->size;
            hook->ObjectText = Format("[%d] %s!", process.Pid, process.Name) + entry->Name + "->REGION" +
                               Format(AddressFormat("[0x%.8x]", process.Is64Bit), region->base);
            hook->InfoText = Format(AddressFormat("0x%.8x [0x%x] ==> EXCEPTION_HANDLER", process.Is64Bit), region->base,
                                    region->size);
            hook->TypeText = "PAGE_GUARD on Code/Data";
            process.Hooks->Add(std::move(hook));
            // One matching page is enough: the finding already covers the whole region.
            break;
        }
    }
}

}  // namespace corvalent
