#pragma once
// Breakpoints set in the debug registers of the target's threads.

#include <cstdint>

#include "discovery/environment.h"
#include "discovery/process.h"

namespace corvalent {

// One finding per enabled breakpoint of every thread of the process (the
// scanner's own thread excepted); the number of findings.
std::int32_t ScanHardwareBreakpoints(TProcess& process, Environment& environment);

// Switches the breakpoint of a finding off in its thread; true on success.
bool ClearHardwareBreakpoint(const THook& finding, TargetAccess& system);

}  // namespace corvalent
