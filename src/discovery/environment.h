#pragma once
// What the discovery and the scanners work with besides their target: the
// system seam, the run-long module database, the host's directories and,
// for work that scans many processes, the clean images they share.

#include "discovery/clean_image_cache.h"
#include "discovery/exports.h"
#include "target/target_access.h"

namespace corvalent {

struct Environment {
    TargetAccess& system;
    TModuleDatabase& database;
    SystemDirectories directories;  // read once at start
    TCleanImageCache* cleanImages = nullptr;  // nothing: every scan lays out images of its own
};

}  // namespace corvalent
