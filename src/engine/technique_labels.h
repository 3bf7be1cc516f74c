#pragma once
// Gives findings the name of the technique they are known as, from the
// table of technique_table.h. A label decorates a finding: it never changes
// its kind or its undo.

#include <cstddef>
#include <optional>

#include "core/hook.h"
#include "discovery/environment.h"
#include "discovery/process.h"

namespace corvalent {

// Labels the findings of the process's hook list from position `from` on
// that the table knows. Reads the module copies and clean images the scan
// left attached, the export lists of the modules concerned, and the target
// (through a guard-aware reader) for the code a detour or slot leads to.
void LabelFindings(TProcess& process, Environment& environment, std::size_t from = 0);

// The label of a listed entry: injected code and images without a loader entry.
std::optional<TTechnique> EntryTechnique(const TModule& entry);

}  // namespace corvalent
