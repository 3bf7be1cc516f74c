#include "cli/unhook_command.h"

#include <algorithm>

#include "cli/command_support.h"
#include "cli/process_work.h"
#include "cli/report_json.h"
#include "core/format.h"
#include "core/text.h"
#include "engine/unhook.h"
#include "target/memory_access.h"

namespace corvalent::cli {
namespace {

using Action = UnhookStep::Action;

std::vector<std::uint8_t> ReadNow(TargetAccess& system, const TProcess& process, std::uint64_t address,
                                  std::size_t size) {
    const auto copy = ReadTargetRegion(system, process.Ref(), address, size);
    if (copy == nullptr) return {};
    const auto bytes = copy->Bytes();
    return {bytes.begin(), bytes.end()};
}

// Why a kind the engine does not undo is left.
std::string RefusalNote(const THook& hook) {
    if (hook.Kind == hkPageGuard) return "guarded regions are reported, never changed";
    if (hook.Kind == hkHugePatch) return "a huge patch is undone run by run: scan with --keep-huge-patches";
    if (hook.Kind == hkThread) return "threads are reported, never changed";
    return "the engine does not undo virtual-method, class-vtable and intermodular data-pointer redirections";
}

// What the step does to the target, before anything is done.
UnhookStep PlanOne(const FindingRecord& finding, const TProcess& process, Environment& environment) {
    const THook& hook = *finding.source;
    UnhookStep step;
    step.id = finding.id;
    step.type = finding.type;
    step.function = finding.function;
    step.action = Action::Planned;
    if (!finding.undoable || IsRefusedUnhook(hook)) {
        step.action = Action::Refused;
        step.note = RefusalNote(hook);
        return step;
    }
    if (const auto plan = PlannedUnhookWrite(hook)) {
        step.address = plan->address;
        step.after = plan->clean;
        step.before = ReadNow(environment.system, process, plan->address, plan->clean.size());
        if (step.before == plan->clean) {
            step.action = Action::AlreadyClean;
        } else if (step.before != plan->seen) {
            step.action = Action::Failed;
            step.note = "its bytes changed since the scan: it is left alone";
        }
    } else if (hook.Kind == hkHardwareBreakpoint) {
        step.note = Format("clears the breakpoint in thread %d", finding.thread.value_or(0));
    } else {
        step.address = hook.RestoreAddress;
        step.note = Format("gives the pages back the protection 0x%x their section gives", hook.OldValue);
    }
    return step;
}

// Carries out a planned step; every other step stays as planned.
void CarryOut(UnhookStep& step, const FindingRecord& finding, Environment& environment, bool dryRun,
              ConsoleLogSink* log) {
    if (step.action != Action::Planned) return;
    if (dryRun) {
        step.action = Action::WouldWrite;
        return;
    }
    if (log != nullptr) log->TakeErrors();
    const bool undone = UnhookFinding(*finding.source, environment.system);
    step.action = undone ? Action::Written : Action::Failed;
    if (!undone && log != nullptr) step.note = ValidUtf8(log->TakeErrors());
}

const FindingRecord* FindById(const std::vector<FindingRecord>& findings, std::string_view id) {
    const auto found = std::find_if(findings.begin(), findings.end(), [&](const FindingRecord& f) { return SameId(f.id, id); });
    return found == findings.end() ? nullptr : &*found;
}

// --all: every finding that can be undone; otherwise the ids named (an id
// that names none is an error).
bool Choose(const CliRequest& request, const ProcessReport& scanned, std::vector<const FindingRecord*>& chosen,
            std::string& unknownId) {
    if (request.all) {
        for (const FindingRecord& finding : scanned.findings)
            if (finding.undoable && !IsRefusedUnhook(*finding.source)) chosen.push_back(&finding);
        return true;
    }
    for (const std::string& id : request.findingIds) {
        const FindingRecord* finding = FindById(scanned.findings, id);
        if (finding == nullptr) {
            unknownId = id;
            return false;
        }
        chosen.push_back(finding);
    }
    return true;
}

// Whether every chosen finding is gone (or, dry, would be undone).
bool AllUndone(const ProcessReport& result, bool dryRun) {
    return std::all_of(result.unhook.begin(), result.unhook.end(), [&](const UnhookStep& step) {
        if (dryRun) return step.action == Action::WouldWrite || step.action == Action::AlreadyClean;
        return FindById(result.findings, step.id) == nullptr;  // a watchdog may have put it back
    });
}

// A scan of the process without what --exclude-module and the baseline accept.
ProcessReport ScanWithoutAccepted(TProcess& process, const CliRequest& request, Environment& environment,
                                  const std::optional<Baseline>& baseline) {
    ProcessReport scanned = ScanOneProcess(process, environment, request.scan);
    AcceptExcludedModules(scanned, request.excludedModules);
    if (baseline) baseline->Apply(scanned);
    return scanned;
}

// The report says what is about to be written before anything is: the
// stream gets the process with its planned steps, the --json file a whole
// report of them. False (with the error line) when the file cannot be written.
bool ReportPlan(const CliRequest& request, const RunReport& report, const ProcessReport& planned,
                ReportOutputs& outputs, Console& console) {
    outputs.Stream().Process(planned);
    if (request.jsonPath.empty() || request.jsonPath == "-") return true;
    RunReport before = report;
    before.processes.push_back(planned);
    if (WriteTextFile(request.jsonPath, JsonText(ReportJson(before), 2) + "\n")) return true;
    Fail(console, Format("cannot write the report to %s: nothing was undone", request.jsonPath));
    return false;
}

}  // namespace

int UnhookCommand(const CliRequest& request, TProcList& list, RunReport& report, Environment& environment,
                  Console& console) {
    bool baselineRead = true;
    const std::optional<Baseline> baseline = LoadBaseline(request, console, baselineRead);
    if (!baselineRead) return kExitError;
    const ResolvedTargets resolved = ResolveTargets(list, request.targets);
    if (!resolved.error.empty()) return Fail(console, resolved.error);
    TProcess& process = *resolved.processes.front();
    ReportOutputs outputs(request, console);
    if (!outputs.Opened()) return kExitError;
    outputs.Stream().Start(report);

    ProcessReport scanned = ScanWithoutAccepted(process, request, environment, baseline);
    if (scanned.status != ProcessStatus::Examined) {
        ReleaseScan(process);
        report.processes.push_back(std::move(scanned));
        outputs.Finish(report);
        const ProcessReport& failed = report.processes.back();
        return Fail(console, Format("[%d] %s: %s: nothing was undone", failed.pid, failed.name, failed.error));
    }
    std::vector<const FindingRecord*> chosen;
    std::string unknownId;
    if (!Choose(request, scanned, chosen, unknownId)) {
        ReleaseScan(process);
        return Fail(console, Format("no finding %s in [%d] %s (scan shows the ids)", unknownId, process.Pid, process.Name));
    }

    std::vector<UnhookStep> steps;
    for (const FindingRecord* finding : chosen) steps.push_back(PlanOne(*finding, process, environment));
    scanned.phase = "before-undo";
    scanned.unhook = steps;
    if (!ReportPlan(request, report, scanned, outputs, console)) {
        ReleaseScan(process);
        return kExitError;
    }
    for (std::size_t k = 0; k < chosen.size(); ++k)
        CarryOut(steps[k], *chosen[k], environment, request.dryRun, console.log);
    ReleaseScan(process);

    ProcessReport result = std::move(scanned);
    if (!request.dryRun) {
        result = ScanWithoutAccepted(process, request, environment, baseline);
        ReleaseScan(process);
    }
    result.phase = request.dryRun ? "dry-run" : "after-undo";
    result.unhook = std::move(steps);
    const TextStyle style = StyleFor(request, console);
    if (PrintsTables(request)) {
        console.out << UnhookText(result, request.dryRun, style);
        if (!request.dryRun) console.out << "After the undo, " << FindingsText(result, style);
    }
    const bool undone = AllUndone(result, request.dryRun);
    outputs.Stream().Process(result);
    report.processes.push_back(std::move(result));
    if (!outputs.Finish(report)) return kExitError;
    return undone ? kExitClean : kExitFindings;
}

}  // namespace corvalent::cli
