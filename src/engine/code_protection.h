#pragma once
// Pages of a module's code whose protection is no longer what the image's
// section headers give. A patch hidden behind PAGE_GUARD or PAGE_NOACCESS
// cannot be read without spending the guard or failing, and code made
// writable is where patches are written: each is a finding of its own,
// judged from the clean file's headers, never from the target's.

#include <cstdint>
#include <span>
#include <string>

#include "discovery/process.h"
#include "pe/pe_image.h"

namespace corvalent {

// Reports every stretch of an executable section of the module whose region
// protection is not one its section maps to. `regions` are the image's, as
// the reading phase queried them.
void CheckCodeProtection(TProcess& process, TModule& module, const pe::PeImage& cleanHeaders,
                         std::span<const MemoryRegion> regions);

// Whether the loader could have given a section of these characteristics the
// protection `protect` (a written copy-on-write page counts as its section's).
bool IsSectionProtection(std::uint32_t characteristics, std::uint32_t protect);
// The protection the loader gives a section of these characteristics.
std::uint32_t SectionProtection(std::uint32_t characteristics);

// "PAGE_EXECUTE_READ", "PAGE_EXECUTE_READ|PAGE_GUARD", "not committed".
std::string ProtectionText(std::uint32_t protect);

// Puts back the protection a code-protection finding saw changed, while the
// pages still carry exactly the protection the scan saw; true when done.
bool RestoreCodeProtection(const THook& finding, TargetAccess& system);

}  // namespace corvalent
