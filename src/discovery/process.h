#pragma once
// The system's picture of its running processes: one record per process,
// the anchor of its modules, regions and hooks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/coverage.h"
#include "core/hook.h"
#include "discovery/module.h"
#include "target/memory_access.h"

namespace corvalent {

class TProcess {
public:
    bool HasImagePath = false;
    bool CanRead = false;
    bool IsWow64 = false;
    std::uint32_t Pid = 0;
    std::string Name;
    std::string ImagePath;  // drive-letter form; empty when not obtained
    TModList Modules;
    std::uint32_t MainThreadId = 0;
    std::int32_t IconIndex = 0;
    std::vector<std::uint32_t> ThreadIds;  // in snapshot order
    std::uint32_t ThreadCount = 0;
    std::unique_ptr<THookList> Hooks;  // findings of the last scan, when there was one
    TCoverageList Coverage;            // what the last scan could not compare
    // The guarded regions the listing's address-space walk saw, kept for the
    // guard-page scan of the scan that follows it; nothing when the listing
    // did not walk (or a front end scans long after it, at the user's pace).
    std::optional<std::vector<MemoryRegion>> WalkedGuards;
    bool Is64Bit = false;  // a native 64-bit process (not WOW64) on a 64-bit system: the bitness of its program
    bool BitnessKnown = false;  // false when the process could not be queried: Is64Bit is a guess then

    ProcessRef Ref() const { return {Pid, Name, Is64Bit}; }
};

// A hook list whose patch and relocation records yield to a module's huge-patch mark.
std::unique_ptr<THookList> MakeHookList();

// Gives the process an empty result for a new scan: a new hook list and no gaps.
void StartScan(TProcess& process);

class TProcList {
public:
    TProcList() = default;
    TProcList(const TProcList&) = delete;
    TProcList& operator=(const TProcList&) = delete;

    TProcess& Add(std::unique_ptr<TProcess> process);
    std::size_t Count() const { return processes_.size(); }
    TProcess& Items(std::size_t index) const { return *processes_.at(index); }
    TProcess* FindByPid(std::uint32_t pid) const;
    // Frees every record with its modules and hooks.
    void Clear() { processes_.clear(); }

    auto begin() const { return processes_.begin(); }
    auto end() const { return processes_.end(); }

private:
    std::vector<std::unique_ptr<TProcess>> processes_;
};

// Gives each process the index of its icon in the window's process image list.
class IconSink {
public:
    virtual ~IconSink() = default;
    // The index of the small icon of the file, or nothing when it has none.
    virtual std::optional<std::int32_t> AddFileIcon(const std::string& path) = 0;
};

// Empties the list and refills it from the system's process snapshot; true
// when the snapshot was taken and walked. The tool's own process is left out.
bool ListProcesses(TProcList& list, TargetAccess& system, IconSink* icons);

// Whether a fresh process snapshot holds the id. The idle process (id 0) is
// never taken for a running one: nothing can be read from it.
bool ProcessExists(TargetAccess& system, std::uint32_t pid);

// Whether the process behind the handle runs under WOW64; a failed query is
// logged and answers nothing.
std::optional<bool> IsProcessWow64(ProcessHandle& handle);

// Whether this build lists and scans the process: the 64-bit build examines
// every process, 32- and 64-bit; the 32-bit build leaves 64-bit ones out.
bool ToolExamines(const TProcess& process, const TargetAccess& system);

// Whether the process has a 32-bit layer the tool's own calls do not see: a
// WOW64 process seen from a 64-bit tool. Its program's environment block,
// loader list and thread contexts are the 32-bit ones, asked for on their
// own; the 64-bit layer beneath (ntdll.dll, the wow64*.dll modules) is the one
// the tool's calls see.
bool HasWow64Layer(const TProcess& process, const TargetAccess& system);

}  // namespace corvalent
