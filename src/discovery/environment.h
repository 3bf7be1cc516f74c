#pragma once
// What the discovery and the scanners work with besides their target: the
// system seam, the run-long module database and the host's directories.

#include "discovery/exports.h"
#include "target/target_access.h"

namespace corvalent {

struct Environment {
    TargetAccess& system;
    TModuleDatabase& database;
    SystemDirectories directories;  // read once at start
};

}  // namespace corvalent
