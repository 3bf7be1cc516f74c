#include "engine/unhook.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "discovery/process.h"
#include "engine/code_protection.h"
#include "engine/hardware_breakpoints.h"
#include "target/memory_access.h"
#include "target/region_reader.h"

namespace corvalent {
namespace {

// The width of a slot: a 64-bit process's pointers are 8 bytes, RVAs 4, and
// an export directory entry its RVA and size together.
std::size_t SlotSize(const THook& finding) {
    if (finding.Kind == hkEAT) return finding.Size == 8 ? 8 : 4;
    return finding.Process->Is64Bit ? 8 : 4;
}

// The bytes the scan's copy of the finding's module holds at [address, address + size).
std::vector<std::uint8_t> SeenBytes(const THook& finding, std::uint64_t address, std::size_t size) {
    const TModule* module = finding.Module;
    if (module == nullptr || module->MemCopy == nullptr || address < module->Base) return {};
    const auto copy = module->MemCopy->Bytes();
    const std::uint64_t offset = address - module->Base;
    if (offset > copy.size() || size > copy.size() - offset) return {};
    const auto first = copy.begin() + static_cast<std::ptrdiff_t>(offset);
    return {first, first + static_cast<std::ptrdiff_t>(size)};
}

bool SameBytes(const MemoryCopy& now, const std::vector<std::uint8_t>& expected) {
    const auto bytes = now.Bytes();
    return std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end());
}

bool WriteChecked(const THook& finding, const UnhookWrite& write, TargetAccess& system) {
    const ProcessRef process = finding.Process->Ref();
    const bool is64 = finding.Process->Is64Bit;
    if (write.seen.size() != write.clean.size()) {
        LogErrorFmt(AddressFormat("Cannot unhook 0x%.8x: the scan's copy of its bytes is gone; scan again", is64),
                    write.address);
        return false;
    }
    // Code is rewritten while no thread of the owner runs through it.
    const bool code = finding.Kind == hkPatch || finding.Kind == hkRelocation;
    SuspendedThreads suspended;
    if (code) suspended = SuspendProcessThreads(system, process.Pid);
    const auto now = ReadTargetRegion(system, process, write.address, write.clean.size());
    if (now == nullptr) return false;
    if (SameBytes(*now, write.clean)) return true;  // already clean, by an earlier undo of the same bytes
    if (!SameBytes(*now, write.seen)) {
        LogErrorFmt(AddressFormat("Left 0x%.8x alone: its bytes changed since the scan", is64), write.address);
        return false;
    }
    if (!WriteTargetMemory(system, process, write.address, write.clean)) return false;
    const auto after = ReadTargetRegion(system, process, write.address, write.clean.size());
    if (after == nullptr || !SameBytes(*after, write.clean)) {
        LogErrorFmt(AddressFormat("Unhooking 0x%.8x did not hold: the bytes read back differ", is64), write.address);
        return false;
    }
    return true;
}

// Whether `seen` and the fresh copy agree on every byte both reads could reach.
bool SameOutside(std::span<const std::uint8_t> seen, const RegionCopy& now, std::span<const UnreadRange> unreadThen) {
    const std::span<const std::uint8_t> current = now.bytes->Bytes();
    if (seen.size() != current.size()) return false;
    std::vector<bool> skipped(current.size(), false);
    for (const auto& ranges : {std::span<const UnreadRange>(now.unread), unreadThen}) {
        for (const UnreadRange& range : ranges) {
            const std::uint64_t end = std::min<std::uint64_t>(range.offset + range.size, current.size());
            for (std::uint64_t at = range.offset; at < end; ++at) skipped[at] = true;
        }
    }
    for (std::size_t at = 0; at < current.size(); ++at)
        if (!skipped[at] && seen[at] != current[at]) return false;
    return true;
}

}  // namespace

std::optional<UnhookWrite> PlannedUnhookWrite(const THook& finding) {
    if (finding.Process == nullptr) return std::nullopt;
    UnhookWrite write;
    write.address = finding.RestoreAddress;
    switch (finding.Kind) {
    case hkPatch:
    case hkRelocation:
        write.clean = finding.RestoreBytes;
        break;
    case hkPointer:
        if (finding.Level != 3) return std::nullopt;
        [[fallthrough]];
    case hkEAT:
    case hkIAT: {
        std::uint8_t bytes[8] = {};
        std::memcpy(bytes, &finding.RestoreData, sizeof(bytes));
        write.clean.assign(bytes, bytes + SlotSize(finding));
        break;
    }
    default:
        return std::nullopt;
    }
    write.seen = SeenBytes(finding, write.address, write.clean.size());
    return write;
}

bool IsRefusedUnhook(const THook& finding) {
    // A thread is reported, never changed: ending or redirecting it could break the target.
    return finding.Kind == hkVTable || finding.Kind == hkThread || (finding.Kind == hkPointer && finding.Level != 3);
}

bool UnhookFinding(const THook& finding, TargetAccess& system) {
    if (finding.Process == nullptr) return false;
    const bool is64 = finding.Process->Is64Bit;
    if (const auto write = PlannedUnhookWrite(finding)) return WriteChecked(finding, *write, system);
    switch (finding.Kind) {
    case hkPointer:
        LogErrorFmt(AddressFormat("Cannot unhook VTable-Hook! VMethod(0x%.8x)", is64), finding.Address);
        return false;
    case hkHardwareBreakpoint:
        return ClearHardwareBreakpoint(finding, system);
    case hkCodeProtection:
        return RestoreCodeProtection(finding, system);
    case hkVTable:
        LogErrorFmt(AddressFormat("Cannot unhook intermodular VTable indirections! VTable(0x%.8x)", is64), finding.Address);
        return false;
    default:
        return false;
    }
}

bool NullRegion(const TModule& module, TargetAccess& system) {
    if (module.Owner == nullptr || module.Size == 0) return false;
    const ProcessRef process = module.Owner->Ref();
    // The region must still hold what was read from it when it was scanned or
    // shown; pages that were not readable then or now are not compared.
    RegionCopy now = ReadTargetRegionAround(system, process, module.Base, module.Size, false);
    if (now.bytes == nullptr) {
        LogErrorFmt("Cannot null %s: its memory can no longer be read", module.Name);
        return false;
    }
    if (module.MemCopy != nullptr && !SameOutside(module.MemCopy->Bytes(), now, module.Unread)) {
        LogErrorFmt("Left %s alone: its bytes changed since they were read", module.Name);
        return false;
    }
    std::vector<std::uint8_t> zeros;
    try {
        if (module.Size > zeros.max_size()) throw std::bad_alloc();
        zeros.resize(static_cast<std::size_t>(module.Size));
    } catch (const std::exception&) {
        LogErrorFmt("Not enough memory to null %s", module.Name);
        return false;
    }
    if (!WriteTargetMemory(system, process, module.Base, zeros)) return false;
    const RegionCopy after = ReadTargetRegionAround(system, process, module.Base, module.Size, false);
    const bool zeroed = after.bytes != nullptr && after.unread.empty() &&
                        std::all_of(after.bytes->Bytes().begin(), after.bytes->Bytes().end(),
                                    [](std::uint8_t byte) { return byte == 0; });
    if (!zeroed) LogErrorFmt("Nulling %s did not hold: the bytes read back are not zero", module.Name);
    return zeroed;
}

}  // namespace corvalent
