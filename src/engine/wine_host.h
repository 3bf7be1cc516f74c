#pragma once
// What Wine itself writes into its builtin modules: ntdll exports the pointer
// through which system calls reach the host side (filled by the host at
// start-up), and every module with a host part copies that pointer into its
// own data. Neither exists on Windows, so neither rule ever applies there.

#include <cstdint>
#include <optional>

#include "discovery/module.h"
#include "engine/module_scan.h"
#include "pe/pe_image.h"

namespace corvalent {

// The RVA of ntdll's host-call dispatcher slot; nothing for any other module
// or an ntdll that has none.
std::optional<std::uint64_t> WineDispatcherSlot(const pe::PeImage& headers, const TModule& module);

// Whether `value` is the dispatcher ntdll's slot holds in the target now.
bool IsWineHostDispatcher(const ModuleScan& scan, std::uint64_t value);

}  // namespace corvalent
