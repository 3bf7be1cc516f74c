#pragma once
// Import address table entries of one module that no longer lead where the
// loader would have put them.

#include <cstdint>

#include "discovery/exports.h"
#include "engine/module_scan.h"

namespace corvalent {

// Compares every import of the module with the export it names in the
// exporting module's clean image; the number of findings.
std::int32_t ScanImports(const ModuleScan& scan, ExportResolver& resolver);

}  // namespace corvalent
