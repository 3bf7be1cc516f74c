#include "target/path_normalization.h"

namespace corvalent {
namespace {

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (prefix.empty() || text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (UpperAscii(text[i]) != UpperAscii(prefix[i])) return false;
    return true;
}

bool IsDriveLetter(char c) { return UpperAscii(c) >= 'A' && UpperAscii(c) <= 'Z'; }

// Object-manager form of a drive-letter path: \??\C:\...
bool IsDosDevicesDrivePath(std::string_view path) {
    return path.size() >= 6 && path.substr(0, 4) == "\\??\\" && IsDriveLetter(path[4]) && path[5] == ':';
}

std::string Joined(std::string_view head, std::string_view tail) {
    std::string result(head);
    result += tail;
    return result;
}

}  // namespace

DosDeviceMap DosDeviceMap::Read(const TargetAccess& system) {
    DosDeviceMap map;
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        map.deviceOfLetter_[static_cast<std::size_t>(letter - 'A')] = system.DosDeviceName(letter);
    return map;
}

std::string DosDeviceMap::ToDosPath(std::string_view devicePath) const {
    if (IsDosDevicesDrivePath(devicePath)) return std::string(devicePath.substr(4));
    for (std::size_t index = 0; index < deviceOfLetter_.size(); ++index) {
        const auto& device = deviceOfLetter_[index];
        if (!device || !StartsWithIgnoringCase(devicePath, *device)) continue;
        // \Device\HarddiskVolume1 must not claim \Device\HarddiskVolume10\...
        const std::string_view rest = devicePath.substr(device->size());
        if (!rest.empty() && rest.front() != '\\') continue;
        std::string result(1, static_cast<char>('A' + index));
        result += ':';
        result += rest;
        return result;
    }
    return std::string(devicePath);
}

std::string DevicePathToDosPath(std::string_view devicePath, const TargetAccess& system) {
    return DosDeviceMap::Read(system).ToDosPath(devicePath);
}

std::string NormalizeModulePath(std::string_view source, const SystemDirectories& directories) {
    if (StartsWithIgnoringCase(source, "\\??\\")) return std::string(source.substr(4));
    if (StartsWithIgnoringCase(source, "\\SystemRoot\\"))
        return Joined(directories.windows + "\\", source.substr(12));
    if (StartsWithIgnoringCase(source, "System32\\")) return Joined(directories.system + "\\", source.substr(9));
    if (StartsWithIgnoringCase(source, "System\\")) return Joined(directories.system + "\\", source.substr(7));
    const std::string_view windows = directories.windows;
    if (windows.size() > 2 && StartsWithIgnoringCase(source, windows.substr(2)))
        return Joined(windows, source.substr(windows.size() - 2));
    return std::string(source);
}

std::string Wow64FilePath(std::string_view path, const SystemDirectories& directories) {
    const std::string_view system = directories.system;
    if (directories.systemWow64.empty() || !StartsWithIgnoringCase(path, system) || path.size() == system.size() ||
        path[system.size()] != '\\')
        return std::string(path);
    return Joined(directories.systemWow64, path.substr(system.size()));
}

bool IsInSystemDirectory(std::string_view path, const SystemDirectories& directories) {
    const std::size_t separator = path.find_last_of('\\');
    if (separator == std::string_view::npos) return false;
    const std::string_view folder = path.substr(0, separator);
    const auto is = [folder](std::string_view directory) {
        return folder.size() == directory.size() && StartsWithIgnoringCase(folder, directory);
    };
    return is(directories.system) || is(directories.systemWow64);
}

}  // namespace corvalent
