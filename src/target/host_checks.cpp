#include "target/host_checks.h"

#include "core/format.h"
#include "core/log.h"

namespace corvalent {

std::uint32_t ComputeVersionWord(const OsVersionFields& fields) {
    if (!fields.ntFamily) return 0xF0000000u;
    // Only the two lowest bits of the platform term survive the shifts; both are 0 on NT.
    std::uint32_t word = fields.platformId ^ 0xFFFFFFFEu;
    word = (word << 14) | fields.buildNumber;
    word = (word << 8) | (fields.minorVersion & 0xFF);
    word = (word << 8) | (fields.majorVersion & 0xFF);
    return word;
}

std::string_view VersionName(std::uint32_t major, std::uint32_t minor) {
    if (major == 3 || major == 4) return "Windows NT 3/4";
    if (major == 5 && minor == 0) return "Windows 2000";
    if (major == 5 && minor == 1) return "Windows XP";
    if (major == 5 && minor == 2) return "Windows 2003";
    if (major == 6 && minor == 0) return "Windows Vista";
    if (major == 6 && minor == 1) return "Windows 7";
    return "";
}

bool DetectOsVersion(TargetAccess& system) {
    OsVersionWord = ComputeVersionWord(system.ReadOsVersionFields());
    if (OsVersionWord >= 0xF0000000u) return false;
    OsMajorVersion = OsVersionWord & 0xFF;
    OsMinorVersion = (OsVersionWord >> 8) & 0xFF;
    OsVersionText = Format("[VER %d.%d (%s)]", OsMajorVersion, OsMinorVersion, VersionName(OsMajorVersion, OsMinorVersion));
    return true;
}

bool IsHostWow64(TargetAccess& system) {
    const auto answer = system.IsCurrentProcessWow64();
    if (!answer) {
        LogError("IsWow64: bad process handle");
        return false;
    }
    return *answer;
}

}  // namespace corvalent
