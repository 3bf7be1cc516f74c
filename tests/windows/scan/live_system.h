#pragma once
// The real system as the program sets it up at start: the Win32 seam with the
// debug privilege, a module database, the host's WOW64 state, and a fresh
// process list to find a target in.

#include "discovery/environment.h"
#include "discovery/process.h"
#include "target/host_checks.h"
#include "target/win32/win32_target_access.h"

namespace corvalent::testing {

struct LiveSystem {
    LiveSystem() {
        system.EnablePrivilege("SeDebugPrivilege", true);
        HostIsWow64 = IsHostWow64(system);
    }

    // The process with this id in a fresh process list; nothing when it is not running.
    TProcess* Process(std::uint32_t pid) {
        if (!ListProcesses(processes, system, nullptr)) return nullptr;
        return processes.FindByPid(pid);
    }

    Win32TargetAccess system;
    TModuleDatabase database;
    Environment environment{system, database, system.GetSystemDirectories()};
    TProcList processes;
};

}  // namespace corvalent::testing
