#include "engine/loader_slots.h"

#include <algorithm>
#include <unordered_set>

#include "core/log.h"
#include "engine/module_scan.h"
#include "engine/wine_host.h"
#include "pe/load_config.h"

namespace corvalent {

std::vector<pe::DelayImportedModule> DelayImportsOf(const pe::PeImage& headers, const TModule& module) {
    pe::ImportSlotBudget budget(headers);
    std::vector<pe::DelayImportedModule> modules = pe::ReadDelayImports(headers, budget);
    if (!module.Relocations || budget.Spent()) {
        LogIfImportWalkCut(module, budget);
        return modules;
    }
    std::unordered_set<std::uint64_t> knownSlots;
    const auto learn = [&knownSlots](const pe::DelayImportedModule& library) {
        for (const pe::DelayImportedFunction& function : library.functions) knownSlots.insert(function.slotRva);
    };
    for (const pe::DelayImportedModule& library : modules) learn(library);
    std::unordered_set<std::uint64_t> descriptors;
    const std::uint32_t step = headers.PointerSize();
    for (const pe::TReloc& reloc : module.Relocations->All()) {
        if (reloc.Width != step || knownSlots.contains(reloc.Rva)) continue;
        const auto target = ReadPointer(headers.Bytes().span(), reloc.Rva, step);
        if (!target || *target < module.Base) continue;
        const auto descriptor = pe::DelayDescriptorOfThunk(headers, module.Base, reloc.Rva, *target - module.Base);
        if (!descriptor || !descriptors.insert(*descriptor).second) continue;
        auto library = pe::ReadDelayDescriptor(headers, *descriptor, budget);
        if (!library) continue;
        learn(*library);
        modules.push_back(std::move(*library));
        if (budget.Spent()) break;
    }
    LogIfImportWalkCut(module, budget);
    return modules;
}

void LogIfImportWalkCut(const TModule& module, const pe::ImportSlotBudget& budget) {
    if (budget.Spent())
        LogErrorFmt("Import tables of %s cut after %d slots: their descriptors ask for more than the image holds",
                    module.Name, budget.Taken());
}

std::vector<GuardSlot> GuardPointerSlotsOf(const pe::PeImage& headers, const TModule& module) {
    std::vector<GuardSlot> slots;
    // The load configuration holds virtual addresses: relocated to the module's
    // base in a relocated clean image, at the preferred base otherwise.
    for (const pe::GuardPointerSlot& slot : pe::GuardFunctionPointerSlots(headers)) {
        if (module.Contains(slot.address)) {
            slots.push_back({slot.address - module.Base, slot.field});
        } else if (slot.address >= headers.ImageBase()) {
            slots.push_back({slot.address - headers.ImageBase(), slot.field});
        }
    }
    return slots;
}

std::vector<std::uint64_t> LoaderFilledSlots(const pe::PeImage& headers, const TModule& module,
                                             std::span<const pe::DelayImportedModule> delayImports) {
    std::vector<std::uint64_t> slots;
    for (const pe::DelayImportedModule& library : delayImports)
        for (const pe::DelayImportedFunction& function : library.functions) slots.push_back(function.slotRva);
    for (const GuardSlot& slot : GuardPointerSlotsOf(headers, module)) slots.push_back(slot.rva);
    if (const auto wine = WineDispatcherSlot(headers, module)) slots.push_back(*wine);
    std::sort(slots.begin(), slots.end());
    return slots;
}

bool IsLoaderFilledSlot(std::span<const std::uint64_t> slots, std::uint64_t rva) {
    return std::binary_search(slots.begin(), slots.end(), rva);
}

}  // namespace corvalent
