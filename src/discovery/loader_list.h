#pragma once
// The loader's own records of a process, read from its memory: the process
// environment block, its loader data and the module entries linked from
// there, in the 32-bit or the 64-bit layout. A WOW64 process seen from a
// 64-bit tool keeps both: the 32-bit records of its program and the 64-bit
// ones of the system layer beneath it (ntdll.dll and the wow64*.dll modules).
// Everything read may be forged: each field is copied out of a checked read,
// and a walk is bounded and ends at the first entry it cannot read.

#include <cstdint>
#include <optional>
#include <vector>

#include "target/target_access.h"

namespace corvalent {

// Where the 32-bit environment block of a WOW64 process lies: at the address
// the WOW64 query answers with (Windows); when that answer is no such address,
// one page after the native block (Wine answers 1 and keeps it there).
// Nothing for a process that does not run under WOW64, or when a query fails.
std::optional<std::uint64_t> Wow64EnvironmentBlock(ProcessHandle& handle);

// The loader data and the API-set map of the layer a process's program runs
// in: for a WOW64 process seen from a 64-bit tool (`wow64Layer`) those of its
// 32-bit block, else those of its native block.
std::optional<std::uint64_t> ProgramLoaderData(ProcessHandle& handle, bool wow64Layer);
std::optional<std::uint64_t> ProgramApiSetMap(ProcessHandle& handle, bool wow64Layer);

struct LoaderList {
    std::vector<ModuleEntry> modules;  // in load order; names and paths as the entries give them
    bool complete = true;              // false: the walk ended at an entry it could not read, or in a loop
};

// The load-order list of the loader data at `loaderData`, in the 32-bit or
// 64-bit layout. Nothing when the loader data itself cannot be read.
std::optional<LoaderList> ReadLoaderList(ProcessHandle& handle, std::uint64_t loaderData, bool is64);

}  // namespace corvalent
