#pragma once
// What the module snapshot does not show: mapped files, images mapped without
// a loader entry, page-file sections and private executable regions, found
// by walking the whole address space.

#include <cstdint>

#include "discovery/environment.h"
#include "discovery/process.h"

namespace corvalent {

// Appends the mappings (first pass) and the private executable regions
// (second pass) to the process's module list; the number of mappings added.
std::int32_t GetMappings(TProcess& process, Environment& environment);

}  // namespace corvalent
