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
#include "target/pointer_reader.h"
#include "target/region_reader.h"

namespace corvalent {
namespace {

// The width of a slot: a pointer of the module holding it (8 bytes in 64-bit
// code, also in the 64-bit layer of a WOW64 process), an RVA 4, an export
// directory entry its RVA and size together, and an entry of the export index
// its own width.
std::size_t SlotSize(const THook& finding) {
    if (finding.Kind == hkExportIndex) return static_cast<std::size_t>(std::min<std::uint64_t>(finding.Size, 8));
    if (finding.Kind == hkEAT) return finding.Size == 8 ? 8 : 4;
    if (finding.Module != nullptr) return finding.Module->PointerSize();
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

// The bytes the target holds now, read without touching a guarded or
// no-access page; nothing when they cannot be read.
std::optional<std::vector<std::uint8_t>> CurrentBytes(TargetAccess& system, ProcessRef process, std::uint64_t address,
                                                      std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    TargetPointerReader reader(system, process);
    if (reader.ReadBytes(address, bytes)) return bytes;
    if (reader.Refusal(address) == UnreadCause::Guarded || reader.Refusal(address + size - 1) == UnreadCause::Guarded) {
        LogErrorFmt(AddressFormat("Left 0x%.8x alone: its page is guarded, and reading it would spend the guard", process.Is64),
                    address);
    } else {
        LogErrorFmt(AddressFormat("Cannot unhook 0x%.8x: its bytes cannot be read", process.Is64), address);
    }
    return std::nullopt;
}

// Code is rewritten only while no thread of its process can run through it:
// every thread suspended, and none about to go on inside the bytes rewritten.
bool CodeIsAtRest(const SuspendedThreads& suspended, const UnhookWrite& write, bool is64) {
    if (!suspended.Complete()) {
        if (suspended.Missed().empty()) {
            LogErrorFmt(AddressFormat("Left 0x%.8x alone: the threads of its process cannot be listed", is64), write.address);
        } else {
            LogErrorFmt(AddressFormat("Left 0x%.8x alone: thread %d could not be suspended", is64), write.address,
                        suspended.Missed().front());
        }
        return false;
    }
    const auto inside = suspended.ThreadInside(write.address, write.clean.size());
    if (!inside) return true;
    LogErrorFmt(AddressFormat(inside->positionUnknown ? "Left 0x%.8x alone: thread %d cannot be examined"
                                                      : "Left 0x%.8x alone: thread %d is executing inside it",
                              is64),
                write.address, inside->threadId);
    return false;
}

bool WriteChecked(const THook& finding, const UnhookWrite& write, TargetAccess& system) {
    const ProcessRef process = finding.Process->Ref();
    const bool is64 = finding.Process->Is64Bit;
    if (write.seen.size() != write.clean.size()) {
        LogErrorFmt(AddressFormat("Cannot unhook 0x%.8x: the scan's copy of its bytes is gone; scan again", is64),
                    write.address);
        return false;
    }
    const bool code = finding.Kind == hkPatch || finding.Kind == hkRelocation;
    SuspendedThreads suspended;
    if (code) {
        suspended = SuspendProcessThreads(system, process.Pid, access::kThreadGetContext);
        if (!CodeIsAtRest(suspended, write, is64)) return false;
    }
    const auto now = CurrentBytes(system, process, write.address, write.clean.size());
    if (!now) return false;
    if (*now == write.clean) return true;  // already clean, by an earlier undo of the same bytes
    if (*now != write.seen) {
        LogErrorFmt(AddressFormat("Left 0x%.8x alone: its bytes changed since the scan", is64), write.address);
        return false;
    }
    if (!WriteTargetMemory(system, process, write.address, write.clean, code ? WriteKind::Code : WriteKind::Data))
        return false;
    const auto after = CurrentBytes(system, process, write.address, write.clean.size());
    if (!after || *after != write.clean) {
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
    case hkImportDescriptor:
        write.clean = finding.RestoreBytes;
        break;
    case hkPointer:
        if (finding.Level != 3) return std::nullopt;
        [[fallthrough]];
    case hkEAT:
    case hkIAT:
    case hkExportIndex: {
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
    return finding.Kind == hkVTable || finding.Kind == hkApiSetMap || finding.Kind == hkThread ||
           (finding.Kind == hkPointer && finding.Level != 3);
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
    case hkApiSetMap:
        LogErrorFmt("Cannot unhook the API set map of [%d] %s: its process environment block is not written",
                    finding.Process->Pid, finding.Process->Name);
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
