#pragma once
// Converts the path forms the system answers in (device form, loader forms)
// to the drive-letter form the rest of the system works with.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "target/target_access.h"

namespace corvalent {

// The device names of the drive letters A to Z, read once for many conversions.
class DosDeviceMap {
public:
    static DosDeviceMap Read(const TargetAccess& system);

    // \Device\HarddiskVolume1\a.exe -> C:\a.exe; \??\C:\a.exe -> C:\a.exe.
    // A path on a volume without a drive letter is returned unchanged.
    std::string ToDosPath(std::string_view devicePath) const;

private:
    std::array<std::optional<std::string>, 26> deviceOfLetter_;
};

// One conversion with a fresh look-up of the drive letters.
std::string DevicePathToDosPath(std::string_view devicePath, const TargetAccess& system);

// Turns a loader path of the module snapshot into drive-letter form:
// \??\C:\x -> C:\x; \SystemRoot\x -> <Windows>\x; System32\x and System\x ->
// <System>\x; \WINDOWS\x -> C:\WINDOWS\x; anything else unchanged.
std::string NormalizeModulePath(std::string_view source, const SystemDirectories& directories);

// The file a 32-bit program's module path names when the scanner, a 64-bit
// process, opens it: the program sees the system directory through WOW64's
// file-system redirection, so <System>\x is <SysWOW64>\x. Other paths, and
// every path on a system without a 32-bit system directory, unchanged.
std::string Wow64FilePath(std::string_view path, const SystemDirectories& directories);

// Whether the file lies right in the system directory or in the 32-bit
// system directory beside it (not in a folder below them).
bool IsInSystemDirectory(std::string_view path, const SystemDirectories& directories);

}  // namespace corvalent
