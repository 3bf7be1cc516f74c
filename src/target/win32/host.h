#pragma once
// Facts about, and rights of, the tool's own process.

#include <optional>
#include <string>

#include "target/target_access.h"

namespace corvalent::win32 {

OsVersionFields ReadOwnOsVersionFields();
std::optional<bool> IsOwnProcessWow64();
bool EnableOwnPrivilege(const std::string& name, bool enable);

}  // namespace corvalent::win32
