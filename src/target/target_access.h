#pragma once
// The one seam between the portable engine and the operating system: every
// service the discovery and the scanners need from the system goes through
// this class. The Win32 implementation lives in win32/; the tests use a
// simulated target.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvalent {

// The Windows and system directories, in drive-letter form without a
// trailing backslash (for example C:\WINDOWS and C:\WINDOWS\system32).
struct SystemDirectories {
    std::string windows;
    std::string system;
};

// A clean copy of an image file laid out as the loader maps it, private to the
// scanner and writable (it is relocated in place). Released with the object.
class CleanImageView {
public:
    virtual ~CleanImageView() = default;
    virtual std::span<std::uint8_t> Bytes() = 0;
};

class TargetAccess {
public:
    virtual ~TargetAccess() = default;

    // The device name a drive letter stands for (\Device\HarddiskVolume1 for
    // 'C'), or nothing when the letter is not in use.
    virtual std::optional<std::string> QueryDosDevice(char driveLetter) const = 0;

    virtual SystemDirectories GetSystemDirectories() const = 0;

    // Files on the scanner's own machine (paths in drive-letter form).
    virtual bool FileExists(const std::string& path) const = 0;
    // The whole file, read while others may not write it; nothing when it
    // cannot be opened or read.
    virtual std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path) const = 0;
};

}  // namespace corvalent
