#pragma once
// Import address table entries of one module that no longer lead where the
// loader would have put them: the import directory's and the delay-load
// directory's.

#include <cstdint>
#include <span>

#include "discovery/exports.h"
#include "engine/module_scan.h"
#include "pe/delay_imports.h"

namespace corvalent {

// Compares every import of the module with the export it names in the
// exporting module's clean image; the number of findings.
std::int32_t ScanImports(const ModuleScan& scan, ExportResolver& resolver);

// A delay-load slot is clean while it holds its thunk in the module, or the
// address its export resolves to once the library was loaded; anything else
// is a finding. The number of findings.
std::int32_t ScanDelayImports(const ModuleScan& scan, ExportResolver& resolver,
                              std::span<const pe::DelayImportedModule> delayImports);

}  // namespace corvalent
