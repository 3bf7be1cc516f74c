#pragma once
// What the engine's benchmarks measure memory with: the resident set of this
// process as Linux reports it, and an allocator that gives freed blocks back.

#include <cstdint>
#include <string>

namespace corvalent::benchmarks {

// A "Vm...:" figure of /proc/self/status, in bytes; 0 when it is missing.
std::uint64_t StatusBytes(const std::string& field);

// Starts a new peak of the resident set (VmHWM) at the present size.
void ResetPeakResidentSet();

// Large blocks come from the system and go back to it when freed, so that
// every scan's peak is measured from the same resident set (glibc would
// otherwise keep freed blocks for the next scan to reuse). Called first in main.
void ReturnFreedBlocksToTheSystem();

}  // namespace corvalent::benchmarks
