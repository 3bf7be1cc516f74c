#pragma once
// IsWow64Process, looked up at run time: systems before it cannot run WOW64.

#include <windows.h>

#include <optional>

namespace corvalent::win32 {

// False when the system lacks the function; nothing when the call fails.
std::optional<bool> QueryWow64(HANDLE process);

}  // namespace corvalent::win32
