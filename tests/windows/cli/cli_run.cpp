#include "cli_run.h"

#include <windows.h>
#include <tlhelp32.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_process.h"

namespace corvalent::testing {
namespace {

std::wstring FreshTempFile() {
    wchar_t folder[MAX_PATH] = {};
    wchar_t file[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"cli", 0, file);
    return file;
}

}  // namespace

CliRun RunCli(std::wstring arguments, const std::wstring& program) {
    CliRun run;
    std::wstring json;
    if (const auto at = arguments.find(L"{json}"); at != std::wstring::npos) {
        json = FreshTempFile();
        arguments.replace(at, 6, L"\"" + json + L"\"");
    }
    auto child = ChildProcess::Start(program, arguments);
    if (!child) return run;
    while (const auto line = child->ReadLine(std::chrono::minutes(5))) run.output += *line + "\n";
    if (const auto code = child->WaitForExit(std::chrono::minutes(1))) run.exitCode = static_cast<int>(*code);
    if (!json.empty()) {
        std::ifstream file{std::filesystem::path(json)};
        std::stringstream text;
        text << file.rdbuf();
        run.report = nlohmann::json::parse(text.str(), nullptr, false);
        DeleteFileW(json.c_str());
    }
    return run;
}

std::string TargetBytes(std::uint32_t pid, std::uint64_t address, std::size_t size) {
    const HANDLE process = OpenProcess(PROCESS_VM_READ, FALSE, pid);
    if (process == nullptr) return {};
    std::string bytes(size, '\0');
    SIZE_T read = 0;
    const BOOL ok = ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<std::uintptr_t>(address)),
                                      bytes.data(), size, &read);
    CloseHandle(process);
    return ok && read == size ? bytes : std::string();
}

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::vector<std::string> SuspendedThreads() {
    std::vector<std::string> suspended;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return {"no thread snapshot"};
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) continue;
        const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        const DWORD before = SuspendThread(thread);
        if (before != static_cast<DWORD>(-1)) ResumeThread(thread);
        if (before != 0 && before != static_cast<DWORD>(-1))
            suspended.push_back(std::to_string(entry.th32OwnerProcessID) + ":" + std::to_string(entry.th32ThreadID));
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return suspended;
}

}  // namespace corvalent::testing
