#pragma once
// One scan of one process: copy every module out of the target, map its file
// as a clean image, then compare module by module with every scanner asked for.

#include <cstdint>

#include "discovery/environment.h"
#include "discovery/process.h"

namespace corvalent {

struct ScanSwitches {
    bool Patches = false;
    bool IAT = false;
    bool EAT = false;
    bool VTables = false;
    bool DataPointers = false;
    bool GuardPages = false;
};

// Runs both phases on the process's module list, appending findings to its
// Hooks (which the caller has created) and what it could not compare to its
// Coverage. The number of findings when at least one module was compared,
// else 0. A stop request ends it between two modules.
std::int32_t ScanProcess(TProcess& process, const ScanSwitches& switches, Environment& environment);

// Maps a module's file as a clean image; nothing (with the log lines of a
// failed mapping, and the reason in `why`) when that fails.
std::unique_ptr<CleanImageView> MapCleanImage(const TModule& module, TargetAccess& system, TGapReason* why = nullptr);

}  // namespace corvalent
