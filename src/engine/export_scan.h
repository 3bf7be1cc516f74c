#pragma once
// Export address table entries rewritten in the target.

#include "engine/module_scan.h"

namespace corvalent {

// Compares, name by name, each export's function RVA in the clean image with
// the one in the target's copy, following a table the target moved.
void ScanExports(const ModuleScan& scan);

}  // namespace corvalent
