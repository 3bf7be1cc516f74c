#pragma once
// Programs that resolve an import on first use keep its pointer in data,
// initialised to a stub of their own; the stub looks the function up by name
// (GetProcAddress) and stores what it found over its own pointer. The
// MinGW-w64 runtime does this for the msvcrt functions older systems lack.

#include <cstdint>

#include "engine/module_scan.h"

namespace corvalent {

// Whether the slot at `slotRva` was resolved by the stub it started at
// (`clean`): the stub stores into the slot and names, as text in the module,
// the export `current` now leads to, of the library the stub names or the
// module's import table binds.
bool ResolvedByItsOwnStub(const ModuleScan& scan, std::uint64_t slotRva, std::uint64_t clean, std::uint64_t current);

}  // namespace corvalent
