#include "engine/unhook.h"

#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "discovery/process.h"
#include "engine/hardware_breakpoints.h"
#include "target/memory_access.h"

namespace corvalent {
namespace {

// Writes the low `size` bytes of a slot value back.
bool WriteSlot(const THook& finding, TargetAccess& system, std::size_t size) {
    std::uint8_t bytes[8] = {};
    std::memcpy(bytes, &finding.RestoreData, sizeof(bytes));
    return WriteTargetMemory(system, finding.Process->Ref(), finding.RestoreAddress, std::span(bytes, size));
}

// The width of a slot: a 64-bit process's pointers are 8 bytes, RVAs always 4.
std::size_t SlotSize(const THook& finding) {
    if (finding.Kind == hkEAT) return 4;
    return finding.Process->Is64Bit ? 8 : 4;
}

}  // namespace

bool IsRefusedUnhook(const THook& finding) {
    return finding.Kind == hkVTable || (finding.Kind == hkPointer && finding.Level != 3);
}

bool UnhookFinding(const THook& finding, TargetAccess& system) {
    if (finding.Process == nullptr) return false;
    const bool is64 = finding.Process->Is64Bit;
    switch (finding.Kind) {
    case hkPatch:
    case hkRelocation:
        return WriteTargetMemory(system, finding.Process->Ref(), finding.RestoreAddress, finding.RestoreBytes);
    case hkEAT:
    case hkIAT:
        return WriteSlot(finding, system, SlotSize(finding));
    case hkPointer:
        if (finding.Level == 3) return WriteSlot(finding, system, SlotSize(finding));
        LogErrorFmt(AddressFormat("Cannot unhook VTable-Hook! VMethod(0x%.8x)", is64), finding.Address);
        return false;
    case hkHardwareBreakpoint:
        return ClearHardwareBreakpoint(finding, system);
    case hkVTable:
        LogErrorFmt(AddressFormat("Cannot unhook intermodular VTable indirections! VTable(0x%.8x)", is64), finding.Address);
        return false;
    case hkPageGuard:
        return false;
    }
    return false;
}

bool NullRegion(const TModule& module, TargetAccess& system) {
    if (module.Owner == nullptr || module.Size == 0) return false;
    std::vector<std::uint8_t> zeros;
    try {
        if (module.Size > zeros.max_size()) throw std::bad_alloc();
        zeros.resize(static_cast<std::size_t>(module.Size));
    } catch (const std::exception&) {
        LogErrorFmt("Not enough memory to null %s", module.Name);
        return false;
    }
    return WriteTargetMemory(system, module.Owner->Ref(), module.Base, zeros);
}

}  // namespace corvalent
