#pragma once
// The loader's view of a process (its module snapshot), the text form of
// target addresses, and reading one module's bytes.

#include <cstdint>
#include <string>

#include "discovery/environment.h"
#include "discovery/process.h"

namespace corvalent {

// Empties the process's module list and refills it from the module snapshot,
// with a second attempt that lifts a guard from the loader data. The number
// of entries added; -1 for process id 0.
std::int32_t GetModules(TProcess& process, Environment& environment);

// "kernel32.dll->CreateFileA" where an export starts at the address; else
// "name [0x%.8x]" in bracket form or "name+0x%x".
std::string FormatAddress(const TModule& module, std::uint64_t address, bool bracketForm);

// The text of an address in a process: "[pid] name!" unless noPrefix, then
// the containing entry's FormatAddress, or "0x" and the address.
std::string DescribeAddress(const TProcess& process, std::uint64_t address, bool noPrefix, bool bracketForm);

// Fills the module's MemCopy from the target, suspending and unguarding as
// the options say; MemCopy stays empty when the read fails.
void ReadModuleMemory(TModule& module, TargetAccess& system);

}  // namespace corvalent
