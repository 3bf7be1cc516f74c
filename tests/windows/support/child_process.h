#pragma once
// A program started by a test: its standard output is read line by line, and
// it is ended when the test lets go of it, whatever the test's outcome.

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

namespace corvalent::testing {

class ChildProcess {
public:
    // Starts `program` (a path relative to the running test program's folder,
    // usually a file next to it) with `arguments` and CreateProcess's
    // `creationFlags` (CREATE_NEW_PROCESS_GROUP, ...).
    static std::optional<ChildProcess> Start(const std::wstring& program, const std::wstring& arguments = L"",
                                             DWORD creationFlags = 0);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    // The next line of the child's standard output, without its line end;
    // nothing when the child closed it or the time ran out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

    // Waits for the child to end by itself; its exit code, or nothing on timeout.
    std::optional<DWORD> WaitForExit(std::chrono::milliseconds timeout);

    DWORD Id() const { return id_; }
    HANDLE Handle() const { return process_; }

private:
    ChildProcess(HANDLE process, DWORD id, HANDLE output) : process_(process), id_(id), output_(output) {}

    HANDLE process_ = nullptr;
    DWORD id_ = 0;
    HANDLE output_ = nullptr;
    std::string pending_;
};

// Full path of a file in the folder of the running program.
std::wstring BesideThisProgram(const std::wstring& fileName);

// A program of the i686 build of the same tree, relative to the running
// program's folder: each preset builds into build/<preset>/bin.
std::wstring I686BuildProgram(const std::wstring& fileName);

// Process start-up under emulated 32-bit Wine takes most of a minute.
inline constexpr std::chrono::milliseconds kStartTimeout{std::chrono::minutes(5)};

}  // namespace corvalent::testing
