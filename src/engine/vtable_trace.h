#pragma once
// Class vtables traced from the code that loads an object from a global (or
// takes a global object's address), its vtable, and calls through it:
// redirected methods and moved tables.

#include <cstdint>

#include "engine/module_scan.h"
#include "pe/pe_format.h"
#include "target/pointer_reader.h"

namespace corvalent {

// Follows global loads, vtable loads and calls through vtables in one code
// range, recording each traced vtable and its redirected methods.
void TraceVTableCalls(const ModuleScan& scan, std::uint32_t rangeRva, std::uint32_t length);

// Records the vtable `vtable` of the object at `object` as traced from `scan.module`.
void RecordVTable(const ModuleScan& scan, std::uint64_t object, std::uint64_t vtable);

}  // namespace corvalent
