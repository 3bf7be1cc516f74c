#include "target/win32/toolhelp.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>
#include <string>

#include "target/win32/address.h"
#include "target/win32/utf8_text.h"
#include "target/win32/unique_handle.h"

namespace corvalent::win32 {
namespace {

// Some systems answer a failed snapshot with 0 rather than INVALID_HANDLE_VALUE.
UniqueFileHandle TakeSnapshot(DWORD flags, DWORD pid) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(flags, pid);
    return UniqueFileHandle(snapshot == nullptr ? INVALID_HANDLE_VALUE : snapshot);
}

template <std::size_t Size>
std::string TextOf(const wchar_t (&field)[Size]) {
    return WideToUtf8(std::wstring_view(field, wcsnlen(field, Size)));
}

}  // namespace

std::optional<std::vector<ThreadEntry>> SnapshotThreads() {
    const UniqueFileHandle snapshot = TakeSnapshot(TH32CS_SNAPTHREAD, 0);
    if (!snapshot) return std::nullopt;
    std::vector<ThreadEntry> threads;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot.Get(), &entry); more; more = Thread32Next(snapshot.Get(), &entry))
        threads.push_back({entry.th32ThreadID, entry.th32OwnerProcessID});
    return threads;
}

std::optional<std::vector<std::uint32_t>> SnapshotProcessIds() {
    const UniqueFileHandle snapshot = TakeSnapshot(TH32CS_SNAPPROCESS, 0);
    if (!snapshot) return std::nullopt;
    std::vector<std::uint32_t> ids;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more; more = Process32NextW(snapshot.Get(), &entry))
        ids.push_back(entry.th32ProcessID);
    return ids;
}

std::optional<std::vector<ModuleEntry>> SnapshotModules(std::uint32_t pid) {
    const UniqueFileHandle snapshot = TakeSnapshot(TH32CS_SNAPMODULE, pid);
    if (!snapshot) return std::nullopt;
    std::vector<ModuleEntry> modules;
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Module32FirstW(snapshot.Get(), &entry); more; more = Module32NextW(snapshot.Get(), &entry))
        modules.push_back({TextOf(entry.szModule), TextOf(entry.szExePath), ToAddress(entry.modBaseAddr),
                           entry.modBaseSize});
    return modules;
}

}  // namespace corvalent::win32
