#include "target/win32/wow64.h"

namespace corvalent::win32 {

std::optional<bool> QueryWow64(HANDLE process) {
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32");
    if (kernel32 == nullptr) return false;
    const auto isWow64Process = reinterpret_cast<IsWow64ProcessFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "IsWow64Process")));
    if (isWow64Process == nullptr) return false;
    BOOL wow64 = FALSE;
    if (!isWow64Process(process, &wow64)) return std::nullopt;
    return wow64 != FALSE;
}

}  // namespace corvalent::win32
