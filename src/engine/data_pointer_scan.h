#pragma once
// Function pointers in data sections redirected after load: slots the base
// relocations name whose value in the target differs from the relocated
// clean image's.

#include <span>

#include "engine/module_scan.h"
#include "pe/code_ranges.h"
#include "pe/pe_format.h"

namespace corvalent {

// Reports every relocated slot of the section that now leads elsewhere than
// the clean image says. In writable sections only slots the file initialises
// to code, or to a table of pointers in read-only data (a global object's
// vtable), are judged: the rest is the program's own data to change. Slots
// inside `comparedCode` (the ranges of the section the patch scan compares)
// are the patch scan's: a changed operand there is part of a patch or a
// relocation finding.
void ScanDataPointers(const ModuleScan& scan, const pe::SectionHeader& section,
                      std::span<const pe::CodeRange> comparedCode);

}  // namespace corvalent
