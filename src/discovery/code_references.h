#pragma once
// The code reference walker: where a module's or region's code calls or
// jumps through a pointer cell (CALL/JMP [absolute] in 32-bit code,
// CALL/JMP [rip + disp32] in 64-bit code), and into which listed entry of
// the process each pointer, read from the live target, leads.

#include <cstdint>

#include "discovery/environment.h"
#include "discovery/process.h"

namespace corvalent {

// Walks the entry's bytes linearly and gives it a fresh reference list; the
// number of references found. A pointer cell that cannot be read gives no
// reference. When the entry's bytes cannot be read, the failure is logged,
// the entry keeps the list it had and the result is 0.
std::int32_t GetCodeReferences(TModule& module, TProcess& process, Environment& environment);

}  // namespace corvalent
