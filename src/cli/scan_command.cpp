#include "cli/scan_command.h"

#include <algorithm>
#include <thread>

#include "cli/command_support.h"
#include "cli/process_work.h"
#include "cli/stop_control.h"
#include "core/format.h"
#include "core/ordered_work.h"

namespace corvalent::cli {
namespace {

// --all: every process of the list; otherwise those the arguments name.
bool ChooseTargets(const CliRequest& request, const TProcList& list, std::vector<TProcess*>& targets,
                   Console& console) {
    if (!request.all) {
        ResolvedTargets resolved = ResolveTargets(list, request.targets);
        if (!resolved.error.empty()) {
            Fail(console, resolved.error);
            return false;
        }
        targets = std::move(resolved.processes);
        return true;
    }
    for (const auto& process : list) targets.push_back(process.get());
    return true;
}

// How many processes to scan at once.
std::size_t JobsFor(const CliRequest& request, std::size_t processes) {
    std::size_t jobs = request.jobs;
    if (jobs == 0) jobs = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostJobs);
    return std::min(jobs, std::max<std::size_t>(processes, 1));
}

// One process's report: scanned, with the modules --exclude-module names
// taken out, or why it was not. Runs on a worker thread; the scan's own data
// go before the next process is taken.
struct ProcessOutcome {
    ProcessReport report;
    bool reached = false;  // the scan was tried (not excluded, not left by a stop)
};

ProcessOutcome ReportOn(TProcess& process, const CliRequest& request, Environment& environment) {
    if (IsExcluded(process, request.excludedProcesses)) return {ExcludedProcess(process)};
    if (UserStopRequested()) return {UnreachedProcess(process)};
    ProcessOutcome outcome{ScanOneProcess(process, environment, request.scan), true};
    ReleaseScan(process);
    AcceptExcludedModules(outcome.report, request.excludedModules);
    return outcome;
}

}  // namespace

int ScanCommand(const CliRequest& request, TProcList& list, RunReport& report, Environment& runEnvironment,
                Console& console) {
    // The processes of the run share the clean images of the files they map
    // at the same bases; they go when the run ends.
    TCleanImageCache sharedImages;
    Environment environment = runEnvironment;
    environment.cleanImages = &sharedImages;
    bool baselineRead = true;
    const std::optional<Baseline> baseline = LoadBaseline(request, console, baselineRead);
    if (!baselineRead) return kExitError;
    std::vector<TProcess*> targets;
    if (!ChooseTargets(request, list, targets, console)) return kExitError;
    ReportOutputs outputs(request, console);
    if (!outputs.Opened()) return kExitError;
    outputs.Stream().Start(report);

    // Processes are scanned on several threads and reported in the list's order.
    Baseline written;
    {
        ProgressLine progress(request, console);
        const auto showProgress = [&](std::size_t k) {  // the process the report waits for
            if (k < targets.size()) progress.Show(k, targets.size(), Format("[%d] %s", targets[k]->Pid, targets[k]->Name));
        };
        const auto scan = [&](std::size_t k) { return ReportOn(*targets[k], request, environment); };
        const auto use = [&](std::size_t k, ProcessOutcome&& outcome) {
            ProcessReport& result = outcome.report;
            if (outcome.reached) {
                if (console.log != nullptr) console.log->TakeErrors();  // the report says what went wrong
                // The current findings and gaps go to the baseline being written first.
                written.AcceptAll(result);
                if (baseline) baseline->Apply(result);
                // Named processes say on standard error why they were not scanned.
                if (!request.all && !result.scanned && !request.quiet)
                    console.err << Format("corvalent-cli: [%d] %s: %s", result.pid, result.name, result.error) << '\n';
            }
            showProgress(k + 1);
            outputs.Stream().Process(result);
            report.processes.push_back(std::move(result));
        };
        showProgress(0);
        RunInOrder<ProcessOutcome>(targets.size(), JobsFor(request, targets.size()), scan, use);
    }

    if (!request.writeBaselinePath.empty() && !WriteTextFile(request.writeBaselinePath, written.Text()))
        return Fail(console, Format("cannot write the baseline %s", request.writeBaselinePath));
    if (PrintsTables(request)) {
        const TextStyle style = StyleFor(request, console);
        for (const ProcessReport& process : report.processes) {
            // With --all the summary counts the clean ones, those left out on
            // purpose and those the other build examines.
            const bool quietOne = process.Complete() || process.status == ProcessStatus::Excluded ||
                                  process.status == ProcessStatus::OtherBitness;
            if (request.all && quietOne && process.findings.empty()) continue;
            console.out << FindingsText(process, style);
        }
        if (request.all || report.processes.size() > 1) console.out << SummaryText(report, style);
    }
    if (!outputs.Finish(report)) return kExitError;
    return OutcomeCode(Summarize(report));
}

}  // namespace corvalent::cli
