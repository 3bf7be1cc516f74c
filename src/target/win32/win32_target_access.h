#pragma once
// The seam on a real Windows system: every service of TargetAccess through
// the Win32 and native APIs.

#include "target/target_access.h"

namespace corvalent {

class Win32TargetAccess final : public TargetAccess {
public:
    ProcessSnapshot QueryProcesses() override;
    std::optional<std::vector<ThreadEntry>> ThreadSnapshot() override;
    std::optional<std::vector<std::uint32_t>> ProcessIdSnapshot() override;
    std::optional<std::vector<ModuleEntry>> ModuleSnapshot(std::uint32_t pid) override;
    std::unique_ptr<ProcessHandle> OpenProcess(std::uint32_t pid, std::uint32_t rights) override;
    std::unique_ptr<ThreadHandle> OpenThread(std::uint32_t threadId, std::uint32_t rights) override;
    bool ToolIs64Bit() const override { return sizeof(void*) == 8; }
    std::uint32_t CurrentProcessId() const override;
    std::uint32_t CurrentThreadId() const override;

    OsVersionFields ReadOsVersionFields() override;
    std::optional<bool> IsCurrentProcessWow64() override;
    bool EnablePrivilege(const std::string& name, bool enable) override;

    std::optional<std::string> DosDeviceName(char driveLetter) const override;
    SystemDirectories GetSystemDirectories() const override;
    bool FileExists(const std::string& path) const override;
    std::optional<FileStamp> StampOf(const std::string& path) const override;
    std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path) const override;
    std::unique_ptr<CleanImageView> MapCleanImage(const std::string& path, MapFailure& failure) override;
    FileWriteStatus WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes, bool replace) override;
    bool CreateFolder(const std::string& path) override;
};

}  // namespace corvalent
