#pragma once
// Toolhelp snapshots of the system's threads and processes and of one
// process's modules.

#include <cstdint>
#include <optional>
#include <vector>

#include "target/target_access.h"

namespace corvalent::win32 {

std::optional<std::vector<ThreadEntry>> SnapshotThreads();
std::optional<std::vector<std::uint32_t>> SnapshotProcessIds();
std::optional<std::vector<ModuleEntry>> SnapshotModules(std::uint32_t pid);

}  // namespace corvalent::win32
