#pragma once
// Wine's builtin DLLs: real PE32 and PE32+ files for the tests.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace corvalent::testing {

inline std::string WinePeDirectory(bool is64) { return is64 ? CORVALENT_WINE_PE64_DIR : CORVALENT_WINE_PE32_DIR; }

inline std::string WinePeFile(bool is64, const std::string& name) { return WinePeDirectory(is64) + "/" + name; }

// Every DLL of the folder, sorted by name.
inline std::vector<std::string> AllWineDlls(bool is64) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(WinePeDirectory(is64)))
        if (entry.path().extension() == ".dll") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// A spread of commonly loaded DLLs.
inline const std::vector<std::string>& CommonWineDlls() {
    static const std::vector<std::string> names = {
        "ntdll.dll",  "kernel32.dll", "kernelbase.dll", "user32.dll", "gdi32.dll",   "advapi32.dll",
        "msvcrt.dll", "ole32.dll",    "shell32.dll",    "comctl32.dll", "ws2_32.dll", "rpcrt4.dll",
        "shlwapi.dll", "oleaut32.dll", "crypt32.dll",   "winmm.dll",  "version.dll", "psapi.dll",
        "imm32.dll",  "setupapi.dll", "wininet.dll",    "dbghelp.dll"};
    return names;
}

}  // namespace corvalent::testing
