#include "discovery/process.h"

#include <algorithm>

#include "core/log.h"
#include "target/host_checks.h"
#include "target/path_normalization.h"

namespace corvalent {
namespace {

constexpr std::int32_t kProgramIconIndex = 0;

void AddProcess(const ProcessEntry& entry, TProcList& list, TargetAccess& system, const DosDeviceMap& devices,
                IconSink* icons) {
    const bool systemIs64Bit = HostIsWow64 || system.ToolIs64Bit();
    auto process = std::make_unique<TProcess>();
    process->Pid = entry.pid;
    process->Name = entry.imageName;
    process->HasImagePath = !entry.imageName.empty();
    if (process->Name.empty()) process->Name = "Idle Process";
    process->IconIndex = kProgramIconIndex;

    // The path and the bitness need only the limited query right, which
    // protected processes grant as well; older systems know only the full one.
    auto handle = system.OpenProcess(entry.pid, access::kProcessQueryLimitedInformation);
    if (!handle) handle = system.OpenProcess(entry.pid, access::kProcessQueryInformation);
    if (handle) {
        const auto devicePath = handle->ImageFileName();
        if (devicePath && !devicePath->empty()) {
            process->ImagePath = devices.ToDosPath(*devicePath);
            if (icons != nullptr) process->IconIndex = icons->AddFileIcon(process->ImagePath).value_or(kProgramIconIndex);
        } else {
            process->HasImagePath = false;
        }
        // On a 64-bit system a process is 64-bit unless it runs under WOW64.
        const auto wow64 = systemIs64Bit ? IsProcessWow64(*handle) : std::optional<bool>(false);
        process->IsWow64 = wow64.value_or(false);
        process->BitnessKnown = wow64.has_value();
        process->CanRead = system.OpenProcess(entry.pid, access::kProcessVmRead) != nullptr;
    } else {
        LogErrorFmt("Error opening Process [%d] (%s).", process->Pid, process->Name);
        process->CanRead = false;
        process->HasImagePath = false;
    }

    process->Is64Bit = systemIs64Bit && !process->IsWow64;
    process->ThreadIds = entry.threadIds;
    process->ThreadCount = static_cast<std::uint32_t>(entry.threadIds.size());
    if (!entry.threadIds.empty()) process->MainThreadId = entry.threadIds.front();
    list.Add(std::move(process));
}

}  // namespace

std::unique_ptr<THookList> MakeHookList() {
    return std::make_unique<THookList>([](const TModule* module) { return module != nullptr && module->HugePatch; });
}

void StartScan(TProcess& process) {
    process.Hooks = MakeHookList();
    process.Coverage.Clear();
}

TProcess& TProcList::Add(std::unique_ptr<TProcess> process) {
    processes_.push_back(std::move(process));
    return *processes_.back();
}

TProcess* TProcList::FindByPid(std::uint32_t pid) const {
    for (const auto& process : processes_)
        if (process->Pid == pid) return process.get();
    return nullptr;
}

bool ListProcesses(TProcList& list, TargetAccess& system, IconSink* icons) {
    list.Clear();
    const ProcessSnapshot snapshot = system.QueryProcesses();
    if (!NtSuccess(snapshot.status)) {
        LogErrorFmt("(Listing processes) Native Error [0x%.8x]", static_cast<std::uint32_t>(snapshot.status));
        return false;
    }
    const DosDeviceMap devices = DosDeviceMap::Read(system);
    const std::uint32_t self = system.CurrentProcessId();
    for (const ProcessEntry& entry : snapshot.processes)
        if (entry.pid != self) AddProcess(entry, list, system, devices, icons);
    return true;
}

std::optional<bool> IsProcessWow64(ProcessHandle& handle) {
    const auto answer = handle.IsWow64();
    if (!answer) LogError("IsWow64: bad process handle");
    return answer;
}

bool ToolExamines(const TProcess& process, const TargetAccess& system) {
    return system.ToolIs64Bit() || !process.Is64Bit;
}

bool HasWow64Layer(const TProcess& process, const TargetAccess& system) {
    return process.IsWow64 && system.ToolIs64Bit();
}

bool ProcessExists(TargetAccess& system, std::uint32_t pid) {
    if (pid == 0) return false;
    const auto ids = system.ProcessIdSnapshot();
    return ids && std::find(ids->begin(), ids->end(), pid) != ids->end();
}

}  // namespace corvalent
