#pragma once
// How a thread finding shows its thread's call stack.

#include <string>

#include "core/hook.h"
#include "discovery/process.h"

namespace corvalent::views {

// The frames, innermost first, each named after the export it follows:
// "ntdll.dll+0xEBE4 <- kernelbase.dll->SleepEx+0x5E <- 0x00000000004A0106".
std::string CallStackText(const THook& finding, const TProcess& scanned);

}  // namespace corvalent::views
