#include "cli/unhook_command.h"

#include <algorithm>

#include "cli/command_support.h"
#include "cli/process_work.h"
#include "core/format.h"
#include "engine/unhook.h"
#include "target/memory_access.h"

namespace corvalent::cli {
namespace {

std::vector<std::uint8_t> ReadNow(TargetAccess& system, const TProcess& process, std::uint64_t address,
                                  std::size_t size) {
    const auto copy = ReadTargetRegion(system, process.Ref(), address, size);
    if (copy == nullptr) return {};
    const auto bytes = copy->Bytes();
    return {bytes.begin(), bytes.end()};
}

// What a kind the engine does not undo is left as.
std::string RefusalNote(const THook& hook) {
    if (hook.Kind == hkPageGuard) return "guarded regions are reported, never changed";
    if (hook.Kind == hkThread) return "threads are reported, never changed";
    return "the engine does not undo virtual-method, class-vtable and intermodular data-pointer redirections";
}

UnhookStep UndoOne(const FindingRecord& finding, const TProcess& process, Environment& environment, bool dryRun,
                   ConsoleLogSink* log) {
    const THook& hook = *finding.source;
    UnhookStep step;
    step.id = finding.id;
    step.type = finding.type;
    step.function = finding.function;
    using Action = UnhookStep::Action;
    if (IsRefusedUnhook(hook) || hook.Kind == hkPageGuard) {
        step.action = Action::Refused;
        step.note = RefusalNote(hook);
        return step;
    }
    const auto plan = PlannedUnhookWrite(hook);
    if (plan) {
        step.address = plan->address;
        step.after = plan->clean;
        step.before = ReadNow(environment.system, process, plan->address, plan->clean.size());
        if (step.before == plan->clean) {
            step.action = Action::AlreadyClean;
            return step;
        }
        if (dryRun) {
            const bool unchanged = step.before == plan->seen;
            step.action = unchanged ? Action::WouldWrite : Action::Failed;
            if (!unchanged) step.note = "its bytes changed since the scan: it would be left alone";
            return step;
        }
    } else {
        step.note = Format("clears the breakpoint in thread %d", finding.thread.value_or(0));
        if (dryRun) {
            step.action = Action::WouldWrite;
            return step;
        }
    }
    if (log != nullptr) log->TakeErrors();
    const bool undone = UnhookFinding(hook, environment.system);
    step.action = undone ? Action::Written : Action::Failed;
    if (!undone && log != nullptr) step.note = log->TakeErrors();
    return step;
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

    ProcessReport scanned = ScanOneProcess(process, environment, request.scan);
    if (!scanned.error.empty()) {
        ReleaseScan(process);
        return Fail(console, Format("[%d] %s: %s", process.Pid, process.Name, scanned.error));
    }
    if (baseline) baseline->Apply(scanned);
    std::vector<const FindingRecord*> chosen;
    if (request.all) {
        for (const FindingRecord& finding : scanned.findings) chosen.push_back(&finding);
    } else {
        for (const std::string& id : request.findingIds) {
            const auto found = std::find_if(scanned.findings.begin(), scanned.findings.end(),
                                            [&](const FindingRecord& finding) { return finding.id == id; });
            if (found == scanned.findings.end()) {
                ReleaseScan(process);
                return Fail(console, Format("no finding %s in [%d] %s (scan shows the ids)", id, process.Pid, process.Name));
            }
            chosen.push_back(&*found);
        }
    }

    std::vector<UnhookStep> steps;
    for (const FindingRecord* finding : chosen)
        steps.push_back(UndoOne(*finding, process, environment, request.dryRun, console.log));
    ReleaseScan(process);

    ProcessReport result = std::move(scanned);
    if (!request.dryRun) {
        result = ScanOneProcess(process, environment, request.scan);
        ReleaseScan(process);
        if (baseline) baseline->Apply(result);
    }
    result.unhook = std::move(steps);
    const TextStyle style = StyleFor(request, console);
    if (PrintsTables(request)) {
        console.out << UnhookText(result, request.dryRun, style);
        if (!request.dryRun) console.out << "After the undo, " << FindingsText(result, style);
    }
    const bool allUndone = std::all_of(result.unhook.begin(), result.unhook.end(), [](const UnhookStep& step) {
        using Action = UnhookStep::Action;
        return step.action == Action::Written || step.action == Action::WouldWrite || step.action == Action::AlreadyClean;
    });
    report.processes.push_back(std::move(result));
    return allUndone ? kExitClean : kExitFindings;
}

}  // namespace corvalent::cli
