#pragma once
// Undoing a finding in the target: the clean bytes of a patch, the expected
// value of an import, export or data slot, a cleared debug register, or the
// protection a code page's section gives.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/hook.h"
#include "discovery/module.h"
#include "target/target_access.h"

namespace corvalent {

// The bytes undoing a finding writes, beside those the scan read there.
struct UnhookWrite {
    std::uint64_t address = 0;
    std::vector<std::uint8_t> seen;   // what the scan's copy of the module holds there; empty when gone
    std::vector<std::uint8_t> clean;  // what is written back
};

// What UnhookFinding writes for a finding: nothing for the kinds it refuses,
// for guard pages and huge patches, for hardware breakpoints (a register is
// cleared) and for code protections (a protection is put back).
std::optional<UnhookWrite> PlannedUnhookWrite(const THook& finding);

// True when the target was changed, or already holds the clean bytes. Bytes
// are written only while the target still holds exactly what the scan saw,
// with every thread of the owner suspended and none inside them for code,
// and are read back after. Virtual-method and intermodular pointer
// redirections, class vtables and a redirected API set map are refused with
// a log line; guard-page and huge-patch findings are left alone.
bool UnhookFinding(const THook& finding, TargetAccess& system);

// The findings UnhookFinding refuses by their kind (the window sounds the stop beep).
bool IsRefusedUnhook(const THook& finding);

// Overwrites the whole module, mapping or region with zero bytes in its
// process; true when every byte was written.
bool NullRegion(const TModule& module, TargetAccess& system);

}  // namespace corvalent
