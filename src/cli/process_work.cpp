#include "cli/process_work.h"

#include <algorithm>
#include <charconv>

#include "cli/stop_control.h"
#include "core/activity.h"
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

bool NamesProcess(const std::string& wanted, const TProcess& process) {
    if (const auto pid = ParsePid(wanted)) return process.Pid == *pid;
    return NamesFile(wanted, process.Name, ".exe");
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

void ApplyEngineOptions(const ScanChoices& choices) {
    TempSuspend = choices.suspend;
    DiscardMod = !choices.keepHugePatches;
    SkipUnwrittenPages = choices.skipUnwrittenPages;
}

bool NamesFile(std::string_view wanted, std::string_view fileName, std::string_view extension) {
    const std::string name = UpperAscii(fileName);
    const std::string asked = UpperAscii(wanted);
    return name == asked || name == asked + UpperAscii(extension);
}

ResolvedTargets ResolveTargets(const TProcList& list, const std::vector<std::string>& targets) {
    ResolvedTargets resolved;
    for (const std::string& target : targets) {
        std::vector<TProcess*> found;
        for (const auto& process : list)
            if (NamesProcess(target, *process)) found.push_back(process.get());
        if (found.empty()) {
            resolved.error = ParsePid(target) ? Format("no process with id %s", target)
                                              : Format("no process named \"%s\"", target);
            return resolved;
        }
        for (TProcess* process : found)
            if (std::find(resolved.processes.begin(), resolved.processes.end(), process) == resolved.processes.end())
                resolved.processes.push_back(process);
    }
    return resolved;
}

bool IsExcluded(const TProcess& process, const std::vector<std::string>& excluded) {
    return std::any_of(excluded.begin(), excluded.end(),
                       [&](const std::string& wanted) { return NamesProcess(wanted, process); });
}

ProcessReport ExcludedProcess(const TProcess& process) {
    ProcessReport report = StartProcessReport(process);
    report.status = ProcessStatus::Excluded;
    return report;
}

ProcessReport UnreachedProcess(const TProcess& process) {
    ProcessReport report = StartProcessReport(process);
    report.status = ProcessStatus::Stopped;
    report.error = "the run was stopped before this process";
    report.judged = true;
    report.coverage.push_back({std::nullopt, 0, 0, grStopped, std::nullopt, 0});
    return report;
}

ProcessReport ExamineProcess(TProcess& process, Environment& environment, bool regions) {
    ProcessReport report = StartProcessReport(process);
    if (process.BitnessKnown && !ToolExamines(process, environment.system)) {
        report.status = ProcessStatus::OtherBitness;
        report.error = Format("a %d-bit process: the x86_64 build of corvalent-cli examines it", *report.bitness);
        return report;
    }
    if (!process.CanRead) {
        report.status = ProcessStatus::NotOpened;
        report.error = process.BitnessKnown ? "cannot be opened for reading (access denied)"
                                            : "cannot be opened at all (access denied): its bitness is unknown";
        report.coverage.push_back({std::nullopt, 0, 0, grProcessNotOpened, std::nullopt, 0});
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
    const ProcessDeadline deadline(choices.timeoutSeconds);
    ProcessReport report = ExamineProcess(process, environment, choices.regions);
    report.judged = true;
    if (report.status != ProcessStatus::Examined) return report;
    StartScan(process);
    const ScanSwitches& s = choices.switches;
    if (s.Patches || s.IAT || s.EAT || s.VTables || s.DataPointers || s.GuardPages) ScanProcess(process, s, environment);
    // A stop leaves the threads' registers and stacks unread: the scan says so, once.
    const bool stopped = StopRequested();
    if (!stopped && choices.hardwareBreakpoints) ScanHardwareBreakpoints(process, environment);
    if (!stopped && choices.threads) ScanThreads(process, environment);
    if (stopped && !process.Coverage.Has(grStopped)) process.Coverage.Add({nullptr, 0, 0, grStopped});
    report.scanned = true;
    LoadExportsForNames(process, environment);
    report.findings = DescribeFindings(process, choices.verbosity);
    if (!choices.verbosityGiven) SetThreadDetailsApart(report);
    report.coverage = DescribeCoverage(process);
    if (process.Coverage.Has(grStopped)) {
        report.status = ProcessStatus::Stopped;
        report.error = deadline.Expired() ? "stopped: its time limit (--timeout) ran out" : "stopped by the user";
    }
    return report;
}

void ReleaseScan(TProcess& process) {
    process.Hooks.reset();
    process.Coverage.Clear();
    process.Modules.Clear();
}

void AcceptExcludedModules(ProcessReport& report, const std::vector<std::string>& modules) {
    const auto excluded = [&](std::string_view name) {
        return std::any_of(modules.begin(), modules.end(),
                           [&](const std::string& wanted) { return NamesFile(wanted, name, ".dll"); });
    };
    const auto kept = std::remove_if(report.findings.begin(), report.findings.end(), [&](const FindingRecord& f) {
        return excluded(f.module) || excluded(f.destinationModule);
    });
    report.acceptedByExclusion += static_cast<std::size_t>(report.findings.end() - kept);
    report.findings.erase(kept, report.findings.end());
    const auto keptGaps = std::remove_if(report.coverage.begin(), report.coverage.end(),
                                         [&](const GapRecord& g) { return g.module && excluded(*g.module); });
    report.acceptedGaps += static_cast<std::size_t>(report.coverage.end() - keptGaps);
    report.coverage.erase(keptGaps, report.coverage.end());
}

}  // namespace corvalent::cli
