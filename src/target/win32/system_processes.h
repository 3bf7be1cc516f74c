#pragma once
// The system's process list (NtQuerySystemInformation, SystemProcessInformation).

#include <cstdint>
#include <span>
#include <vector>

#include "target/target_access.h"

namespace corvalent::win32 {

ProcessSnapshot QuerySystemProcesses();

// Walks the chain of process records in `buffer` as the system fills it
// (the records' name pointers point into the buffer itself). Stops at the
// first record that does not fit; keeps the threads that fit; a name that
// does not lie inside the buffer reads as empty.
std::vector<ProcessEntry> ParseSystemProcesses(std::span<const std::uint8_t> buffer);

}  // namespace corvalent::win32
