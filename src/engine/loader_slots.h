#pragma once
// Pointer slots of an image that the loader itself writes after mapping it:
// delay-load address table entries (resolved on first use) and the guard
// function pointers of the load configuration (filled with the system's
// Control Flow Guard routines); and under Wine the host-call dispatcher
// pointer of ntdll. The data-pointer scan leaves them to the scans that know
// what they must hold (the delay-import scan, the guard-pointer scan).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "discovery/module.h"
#include "pe/delay_imports.h"
#include "pe/pe_image.h"

namespace corvalent {

// The image's delay-load descriptors: those its directory lists, and those
// its code uses without listing them (Wine's builtin modules), found from
// the thunks the relocated clean image's slots lead to. The clean image must
// be relocated to the module's base (its relocations listed in the module).
std::vector<pe::DelayImportedModule> DelayImportsOf(const pe::PeImage& headers, const TModule& module);

// Logs a walk of the module's import tables that stopped at its budget.
void LogIfImportWalkCut(const TModule& module, const pe::ImportSlotBudget& budget);

// The guard function pointer slots the module's load configuration names.
struct GuardSlot {
    std::uint64_t rva;
    std::string_view field;  // the load configuration's field, e.g. "GuardCFDispatchFunctionPointer"
};
std::vector<GuardSlot> GuardPointerSlotsOf(const pe::PeImage& headers, const TModule& module);

// The slots' RVAs, sorted. `headers` reads the module's clean image.
std::vector<std::uint64_t> LoaderFilledSlots(const pe::PeImage& headers, const TModule& module,
                                             std::span<const pe::DelayImportedModule> delayImports);

bool IsLoaderFilledSlot(std::span<const std::uint64_t> slots, std::uint64_t rva);

}  // namespace corvalent
