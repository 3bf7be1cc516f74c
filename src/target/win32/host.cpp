#include "target/win32/host.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "target/win32/unique_handle.h"
#include "target/win32/wow64.h"

namespace corvalent::win32 {
namespace {

// The PEB is found through the thread environment block. The segment read is
// written out here: the MinGW intrinsics for it trip GCC 12's array-bounds
// check (it takes the constant offset for a pointer to nothing).
#if defined(_WIN64)
constexpr std::size_t kMajorVersionOffset = 0x118;
constexpr std::size_t kMinorVersionOffset = 0x11C;
constexpr std::size_t kBuildNumberOffset = 0x120;
constexpr std::size_t kPlatformIdOffset = 0x124;

const std::uint8_t* OwnPeb() {
    const std::uint8_t* peb = nullptr;
    __asm__("movq %%gs:0x60, %0" : "=r"(peb));
    return peb;
}

bool SelectorSaysNt() { return true; }
#else
constexpr std::size_t kMajorVersionOffset = 0xA4;
constexpr std::size_t kMinorVersionOffset = 0xA8;
constexpr std::size_t kBuildNumberOffset = 0xAC;
constexpr std::size_t kPlatformIdOffset = 0xB0;

const std::uint8_t* OwnPeb() {
    const std::uint8_t* peb = nullptr;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    return peb;
}

// NT keeps its data segment in the global descriptor table; the systems
// before it use a local one, which sets the selector's table indicator.
bool SelectorSaysNt() {
    std::uint16_t selector = 0;
    __asm__ __volatile__("mov %%ds, %0" : "=r"(selector));
    return (selector & 0x4) == 0;
}
#endif

template <typename T>
T ReadField(const std::uint8_t* block, std::size_t offset) {
    T value;
    std::memcpy(&value, block + offset, sizeof(value));
    return value;
}

}  // namespace

OsVersionFields ReadOwnOsVersionFields() {
    OsVersionFields fields;
    fields.ntFamily = SelectorSaysNt();
    if (!fields.ntFamily) return fields;
    const std::uint8_t* peb = OwnPeb();
    fields.majorVersion = ReadField<std::uint32_t>(peb, kMajorVersionOffset);
    fields.minorVersion = ReadField<std::uint32_t>(peb, kMinorVersionOffset);
    fields.buildNumber = ReadField<std::uint16_t>(peb, kBuildNumberOffset);
    fields.platformId = ReadField<std::uint32_t>(peb, kPlatformIdOffset);
    return fields;
}

std::optional<bool> IsOwnProcessWow64() { return QueryWow64(GetCurrentProcess()); }

bool EnableOwnPrivilege(const std::string& name, bool enable) {
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &rawToken)) return false;
    const UniqueHandleOrNull token(rawToken);
    LUID privilege{};
    if (!LookupPrivilegeValueA(nullptr, name.c_str(), &privilege)) return false;

    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Luid = privilege;
    wanted.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    TOKEN_PRIVILEGES previous{};
    DWORD previousSize = 0;
    // AdjustTokenPrivileges succeeds even when it assigned nothing; only the
    // last error (ERROR_NOT_ALL_ASSIGNED) tells.
    SetLastError(ERROR_SUCCESS);
    const BOOL adjusted =
        AdjustTokenPrivileges(token.Get(), FALSE, &wanted, sizeof(previous), &previous, &previousSize);
    return adjusted && GetLastError() == ERROR_SUCCESS;
}

}  // namespace corvalent::win32
