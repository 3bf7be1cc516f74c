#pragma once
// The objects that live for the whole run: the system seam, the process list,
// the module database, the clean images scans share until the process list
// is taken anew, and the environment every listing and scan works in (the
// seam, the database, the system directories, read once at start, and the
// shared images).
// The program entry creates them before any window.

#include <memory>

#include "discovery/environment.h"
#include "discovery/exports.h"
#include "discovery/process.h"
#include "target/win32/win32_target_access.h"

namespace corvalent::ui {

struct AppContext {
    Win32TargetAccess system;
    TProcList ProcList;
    std::unique_ptr<TModuleDatabase> ModuleDatabase = std::make_unique<TModuleDatabase>();
    TCleanImageCache CleanImages;
    Environment environment{system, *ModuleDatabase, system.GetSystemDirectories(), &CleanImages};
};

}  // namespace corvalent::ui
