#pragma once
// Guarded regions of the target that overlap a listed module or mapping:
// candidates for hooks through an exception handler.

#include <vector>

#include "discovery/process.h"

namespace corvalent {

// Judges the guarded regions the listing's address-space walk saw, when the
// scan has them (`walked`), else (nullptr) walks the address space itself.
void ScanGuardPages(TProcess& process, TargetAccess& system, const std::vector<MemoryRegion>* walked);

}  // namespace corvalent
