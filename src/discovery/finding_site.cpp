#include "discovery/finding_site.h"

namespace corvalent {

std::uint64_t FindingSite(const THook& hook) {
    switch (hook.Kind) {
    case hkHardwareBreakpoint: return hook.Destination;
    case hkIAT:
    case hkEAT: return hook.RestoreAddress != 0 ? hook.RestoreAddress : hook.Address;
    default: return hook.Address;
    }
}

ConcernedCode FindingFunction(const THook& hook) {
    switch (hook.Kind) {
    case hkPatch:
    case hkRelocation: return {hook.Address, hook.Size != 0 ? hook.Size : 1};
    case hkIAT: return {hook.RestoreData};
    case hkEAT: return {hook.Module != nullptr ? hook.Module->Base + hook.RestoreData : hook.Address};
    case hkPointer: return {hook.RestoreData != 0 ? hook.RestoreData : hook.Address};
    default: return {FindingSite(hook)};
    }
}

std::optional<ExportOffset> ExportOfChange(const TModule& entry, std::uint64_t address, std::uint64_t size) {
    if (entry.Exports == nullptr || address < entry.Base) return std::nullopt;
    const std::uint64_t start = address - entry.Base;
    const std::uint64_t end = start + (size != 0 ? size : 1);
    const TExport* covered = nullptr;  // the lowest entry inside (start, end)
    const TExport* nearest = nullptr;  // the highest entry at or below start
    for (const TExport& candidate : *entry.Exports) {
        if (candidate.Forwarded || candidate.Rva == 0) continue;
        if (candidate.Rva > start && candidate.Rva < end) {
            if (covered == nullptr || candidate.Rva < covered->Rva) covered = &candidate;
        } else if (candidate.Rva <= start && (nearest == nullptr || candidate.Rva > nearest->Rva)) {
            nearest = &candidate;
        }
    }
    const TExport* chosen = covered != nullptr ? covered : nearest;
    if (chosen == nullptr) return std::nullopt;
    return ExportOffset{chosen, static_cast<std::int64_t>(start) - static_cast<std::int64_t>(chosen->Rva)};
}

}  // namespace corvalent
