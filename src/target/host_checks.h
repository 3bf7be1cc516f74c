#pragma once
// Start-up checks of the tool's own host: the system family and version,
// the debug privilege and whether the tool runs under WOW64.

#include <cstdint>
#include <string>
#include <string_view>

#include "target/target_access.h"

namespace corvalent {

// Set by DetectOsVersion. The version word has the layout of GetVersion's
// result: bits 0-7 major, 8-15 minor, 16-31 build; 0xF0000000 outside NT.
inline std::uint32_t OsVersionWord = 0;
inline std::uint32_t OsMajorVersion = 0;
inline std::uint32_t OsMinorVersion = 0;
inline std::string OsVersionText;  // "[VER %d.%d (%s)]"

// Whether the tool runs under WOW64; set at start-up, read by the process list.
inline bool HostIsWow64 = false;

std::uint32_t ComputeVersionWord(const OsVersionFields& fields);
std::string_view VersionName(std::uint32_t major, std::uint32_t minor);

// True on an NT-family system, after setting the version values above.
bool DetectOsVersion(TargetAccess& system);

// Whether the tool's own process runs under WOW64; a failed query is logged
// and answers false.
bool IsHostWow64(TargetAccess& system);

}  // namespace corvalent
