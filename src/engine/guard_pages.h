#pragma once
// Guarded regions of the target that overlap a listed module or mapping:
// candidates for hooks through an exception handler.

#include "discovery/process.h"

namespace corvalent {

void ScanGuardPages(TProcess& process, TargetAccess& system);

}  // namespace corvalent
