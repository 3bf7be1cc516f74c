#pragma once
// The code-injection test: private executable regions whose code calls or
// jumps through pointers, as compiled code reaches imported functions, are
// renamed as injected code (pointers into other entries) or as code that only
// references itself.

#include <cstdint>

#include "discovery/environment.h"
#include "discovery/process.h"

namespace corvalent {

// Walks every executable region of the process's module list, in list order,
// and reclassifies each one that has references. Returns 0.
std::int32_t FindCodeInjections(TProcess& process, Environment& environment);

}  // namespace corvalent
