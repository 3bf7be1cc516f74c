#pragma once
// The objects that live for the whole run: the system seam, the process list
// and the module database. The program entry creates them before any window.

#include <memory>

#include "discovery/exports.h"
#include "discovery/process.h"
#include "target/win32/win32_target_access.h"

namespace corvalent::ui {

struct AppContext {
    Win32TargetAccess system;
    TProcList ProcList;
    std::unique_ptr<TModuleDatabase> ModuleDatabase = std::make_unique<TModuleDatabase>();
};

}  // namespace corvalent::ui
