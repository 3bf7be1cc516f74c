#pragma once
// Where a finding sits and which function it concerns: the one answer both
// front ends name and the technique table judges.

#include <cstdint>
#include <optional>

#include "core/hook.h"
#include "discovery/exports.h"
#include "discovery/module.h"

namespace corvalent {

// Where the hooked object lies: the patched code, the slot, the object, the
// region, the breakpoint. An import or export record's Address is the export
// the slot should lead to; the slot itself is where undoing writes.
std::uint64_t FindingSite(const THook& hook);

// The code a finding concerns: the bytes a patch changed, or the function an
// import, export or data slot should lead to, or where a breakpoint sits.
struct ConcernedCode {
    std::uint64_t address = 0;
    std::uint64_t size = 1;  // the change's extent; 1 for a single address
};
ConcernedCode FindingFunction(const THook& hook);

// An export and how far an address lies from its entry: negative for a
// change that starts above the entry.
struct ExportOffset {
    const TExport* exported = nullptr;
    std::int64_t offset = 0;
};

// The export a change of [address, address + size) in the entry concerns:
// the first export whose entry the change covers past its first byte (a hot
// patch that starts in the padding above a function and covers its first
// bytes belongs to that function), else the export at or nearest below the
// address. Nothing when the entry has no export list or no export fits.
std::optional<ExportOffset> ExportOfChange(const TModule& entry, std::uint64_t address, std::uint64_t size);

}  // namespace corvalent
