#pragma once
// The threads of a target: where each one started and what its call stack
// will return into. Each thread is suspended just long enough to take its
// registers and a copy of its stack; the stack is then walked and judged
// against the clean images of the modules (see thread_findings.h).

#include <cstdint>

#include "discovery/environment.h"
#include "discovery/process.h"

namespace corvalent {

// Scans every thread of the process (the scanner's own thread excepted),
// adding findings to its Hooks and, for threads whose registers or stack
// could not be read, gaps to its Coverage. The number of findings.
std::int32_t ScanThreads(TProcess& process, Environment& environment);

}  // namespace corvalent
