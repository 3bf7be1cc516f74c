#include "cli/process_work.h"

#include <algorithm>
#include <charconv>

#include "core/format.h"
#include "core/options.h"
#include "discovery/code_injections.h"
#include "discovery/mappings.h"
#include "discovery/module_list.h"
#include "engine/hardware_breakpoints.h"
#include "engine/thread_scan.h"

namespace corvalent::cli {
namespace {

std::optional<std::uint32_t> ParsePid(const std::string& text) {
    std::uint32_t pid = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (failure != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return pid;
}

// Findings are named by export lists, which the scanners load only where
// they needed one: load those of every entry a finding points into.
void LoadExportsForNames(TProcess& process, Environment& environment) {
    for (const auto& hook : *process.Hooks) {
        const std::uint64_t moduleBase = hook->Module != nullptr ? hook->Module->Base : 0;
        for (const std::uint64_t address : {hook->Address, hook->Destination, hook->RestoreData,
                                            moduleBase + hook->RestoreData}) {
            TModule* entry = process.Modules.FindByAddress(address);
            if (entry != nullptr && (entry->Kind == mkModule || entry->Kind == mkHiddenImage))
                environment.database.LoadExports(*entry, environment.system);
        }
    }
}

}  // namespace

ResolvedTargets ResolveTargets(const TProcList& list, const std::vector<std::string>& targets) {
    ResolvedTargets resolved;
    for (const std::string& target : targets) {
        std::vector<TProcess*> found;
        if (const auto pid = ParsePid(target)) {
            if (TProcess* process = list.FindByPid(*pid)) found.push_back(process);
            if (found.empty()) resolved.error = Format("no process with id %s", target);
        } else {
            for (const auto& process : list)
                if (UpperAscii(process->Name) == UpperAscii(target)) found.push_back(process.get());
            if (found.empty()) resolved.error = Format("no process named \"%s\"", target);
        }
        if (!resolved.error.empty()) return resolved;
        for (TProcess* process : found)
            if (std::find(resolved.processes.begin(), resolved.processes.end(), process) == resolved.processes.end())
                resolved.processes.push_back(process);
    }
    return resolved;
}

ProcessReport ExamineProcess(TProcess& process, Environment& environment, bool regions) {
    ProcessReport report = StartProcessReport(process);
    if (!ToolExamines(process, environment.system)) {
        report.status = ProcessStatus::OtherBitness;
        report.error = Format("a %d-bit process: the x86_64 build of corvalent-cli examines it", report.bitness);
        return report;
    }
    if (!process.CanRead) {
        report.status = ProcessStatus::NotOpened;
        report.error = "cannot be opened for reading (access denied)";
        return report;
    }
    if (GetModules(process, environment) == -1 || process.Modules.Count() == 0) {
        report.status = ProcessStatus::NoModules;
        report.error = "its module list could not be read (has it ended?)";
        return report;
    }
    if (regions) {
        GetMappings(process, environment);
        FindCodeInjections(process, environment);
    }
    report.status = ProcessStatus::Examined;
    report.hasEntries = true;
    report.entries = DescribeEntries(process);
    return report;
}

ProcessReport ScanOneProcess(TProcess& process, Environment& environment, const ScanChoices& choices) {
    ProcessReport report = ExamineProcess(process, environment, choices.regions);
    if (report.status != ProcessStatus::Examined) return report;
    StartScan(process);
    TempSuspend = choices.suspend;
    const ScanSwitches& s = choices.switches;
    if (s.Patches || s.IAT || s.EAT || s.VTables || s.DataPointers || s.GuardPages) ScanProcess(process, s, environment);
    if (choices.hardwareBreakpoints) ScanHardwareBreakpoints(process, environment);
    if (choices.threads) ScanThreads(process, environment);
    report.scanned = true;
    LoadExportsForNames(process, environment);
    report.findings = DescribeFindings(process, choices.verbosity);
    if (!choices.verbosityGiven) SetThreadDetailsApart(report);
    return report;
}

void ReleaseScan(TProcess& process) {
    process.Hooks.reset();
    process.Modules.Clear();
}

}  // namespace corvalent::cli
