#pragma once
// The simulated operating system the native tests run the engine against.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "discovery/module.h"  // UpperAscii
#include "support/host_files.h"
#include "target/target_access.h"

namespace corvalent::testing {

class SimulatedSystem : public TargetAccess {
public:
    SimulatedSystem() {
        dosDevices['C'] = "\\Device\\HarddiskVolume1";
        directories.windows = "C:\\WINDOWS";
        directories.system = "C:\\WINDOWS\\system32";
    }

    std::optional<std::string> QueryDosDevice(char driveLetter) const override {
        const auto found = dosDevices.find(driveLetter);
        if (found == dosDevices.end()) return std::nullopt;
        return found->second;
    }
    SystemDirectories GetSystemDirectories() const override { return directories; }

    bool FileExists(const std::string& path) const override { return files_.count(UpperAscii(path)) != 0; }
    std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path) const override {
        ++fileReads;
        const auto found = files_.find(UpperAscii(path));
        if (found == files_.end() || found->second.unreadable) return std::nullopt;
        if (!found->second.hostPath.empty()) return ReadHostFile(found->second.hostPath);
        return found->second.bytes;
    }

    // A file of the simulated machine with the given content.
    void AddFile(const std::string& path, std::vector<std::uint8_t> bytes) { files_[UpperAscii(path)] = {std::move(bytes), {}, false}; }
    // A file of the simulated machine whose content is a file of the test machine.
    void AddHostFile(const std::string& path, const std::string& hostPath) { files_[UpperAscii(path)] = {{}, hostPath, false}; }
    // A file that exists but cannot be opened.
    void AddUnreadableFile(const std::string& path) { files_[UpperAscii(path)] = {{}, {}, true}; }

    std::map<char, std::string> dosDevices;
    SystemDirectories directories;
    mutable int fileReads = 0;

private:
    struct File {
        std::vector<std::uint8_t> bytes;
        std::string hostPath;
        bool unreadable = false;
    };
    std::map<std::string, File> files_;
};

}  // namespace corvalent::testing
