#pragma once
// Breakpoints set in the debug registers of the target's threads.

#include <cstdint>
#include <optional>

#include "discovery/environment.h"
#include "discovery/process.h"

namespace corvalent {

// One finding per enabled breakpoint of every thread of the process (the
// scanner's own thread excepted); the number of findings.
std::int32_t ScanHardwareBreakpoints(TProcess& process, Environment& environment);

// Switches the breakpoint of a finding off in its thread; true on success.
bool ClearHardwareBreakpoint(const THook& finding, TargetAccess& system);

// What a breakpoint finding's register holds, from the control bits it saw.
struct BreakpointSlot {
    enum Condition : std::uint8_t { OnExecution = 0, OnWrite = 1, OnIo = 2, OnAccess = 3 };
    unsigned Register = 0;  // 0 to 3: Dr0 to Dr3
    Condition When = OnExecution;
    unsigned Length = 1;  // bytes watched
};
// Nothing for a finding of another kind.
std::optional<BreakpointSlot> BreakpointSlotOf(const THook& finding);

}  // namespace corvalent
