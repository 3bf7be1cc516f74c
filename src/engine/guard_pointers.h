#pragma once
// The load configuration's guard function pointers (the Control Flow Guard
// and XFG check and dispatch routines): the loader fills them with the
// system's routines, which lie in ntdll's code. A hook that rewrites one
// routes every instrumented indirect call of the module through what it
// names, so the slots are judged here and not left to the loader.

#include "engine/module_scan.h"

namespace corvalent {

// Reports every guard pointer slot of the module that holds neither the
// clean image's value nor an address in the code of the system's ntdll.
void ScanGuardPointers(const ModuleScan& scan);

}  // namespace corvalent
