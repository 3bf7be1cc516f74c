#pragma once
// Undoing a finding in the target: the clean bytes of a patch, the expected
// value of an import, export or data slot, or a cleared debug register.

#include "core/hook.h"
#include "discovery/module.h"
#include "target/target_access.h"

namespace corvalent {

// True when the target was changed. Virtual-method and intermodular pointer
// redirections and class vtables are refused with a log line; guard-page
// findings are left alone.
bool UnhookFinding(const THook& finding, TargetAccess& system);

// The findings UnhookFinding refuses by their kind (the window sounds the stop beep).
bool IsRefusedUnhook(const THook& finding);

// Overwrites the whole module, mapping or region with zero bytes in its
// process; true when every byte was written.
bool NullRegion(const TModule& module, TargetAccess& system);

}  // namespace corvalent
