#include "target/win32/win32_target_access.h"

#include <utility>

#include "target/win32/clean_image.h"
#include "target/win32/files.h"
#include "target/win32/host.h"
#include "target/win32/process_handle.h"
#include "target/win32/system_processes.h"
#include "target/win32/thread_handle.h"
#include "target/win32/toolhelp.h"
#include "target/win32/unique_handle.h"

namespace corvalent {

ProcessSnapshot Win32TargetAccess::QueryProcesses() { return win32::QuerySystemProcesses(); }

std::optional<std::vector<ThreadEntry>> Win32TargetAccess::ThreadSnapshot() { return win32::SnapshotThreads(); }

std::optional<std::vector<std::uint32_t>> Win32TargetAccess::ProcessIdSnapshot() {
    return win32::SnapshotProcessIds();
}

std::optional<std::vector<ModuleEntry>> Win32TargetAccess::ModuleSnapshot(std::uint32_t pid) {
    return win32::SnapshotModules(pid);
}

std::unique_ptr<ProcessHandle> Win32TargetAccess::OpenProcess(std::uint32_t pid, std::uint32_t rights) {
    win32::UniqueHandleOrNull process(::OpenProcess(rights, FALSE, pid));
    if (!process) return nullptr;
    return std::make_unique<win32::Win32ProcessHandle>(std::move(process));
}

std::unique_ptr<ThreadHandle> Win32TargetAccess::OpenThread(std::uint32_t threadId, std::uint32_t rights) {
    win32::UniqueHandleOrNull thread(::OpenThread(rights, FALSE, threadId));
    if (!thread) return nullptr;
    return std::make_unique<win32::Win32ThreadHandle>(std::move(thread));
}

std::uint32_t Win32TargetAccess::CurrentProcessId() const { return GetCurrentProcessId(); }

std::uint32_t Win32TargetAccess::CurrentThreadId() const { return GetCurrentThreadId(); }

OsVersionFields Win32TargetAccess::ReadOsVersionFields() { return win32::ReadOwnOsVersionFields(); }

std::optional<bool> Win32TargetAccess::IsCurrentProcessWow64() { return win32::IsOwnProcessWow64(); }

bool Win32TargetAccess::EnablePrivilege(const std::string& name, bool enable) {
    return win32::EnableOwnPrivilege(name, enable);
}

std::optional<std::string> Win32TargetAccess::DosDeviceName(char driveLetter) const {
    return win32::DosDeviceOf(driveLetter);
}

SystemDirectories Win32TargetAccess::GetSystemDirectories() const { return win32::ReadSystemDirectories(); }

bool Win32TargetAccess::FileExists(const std::string& path) const { return win32::IsExistingFile(path); }

std::optional<FileStamp> Win32TargetAccess::StampOf(const std::string& path) const { return win32::FileStampOf(path); }

std::optional<std::vector<std::uint8_t>> Win32TargetAccess::ReadWholeFile(const std::string& path) const {
    return win32::ReadFileContents(path);
}

std::unique_ptr<CleanImageView> Win32TargetAccess::MapCleanImage(const std::string& path, MapFailure& failure) {
    return win32::MapImageFile(path, failure);
}

FileWriteStatus Win32TargetAccess::WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes,
                                                bool replace) {
    return win32::WriteFileContents(path, bytes, replace);
}

bool Win32TargetAccess::CreateFolder(const std::string& path) { return win32::MakeFolder(path); }

}  // namespace corvalent
