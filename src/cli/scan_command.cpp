#include "cli/scan_command.h"

#include "cli/command_support.h"
#include "cli/process_work.h"
#include "cli/stop_control.h"
#include "core/format.h"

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

// The process, scanned and with what the user accepted taken out; the
// current findings and gaps go to the baseline being written first.
ProcessReport ScanAndAccept(TProcess& process, const CliRequest& request, Environment& environment, Console& console,
                            const std::optional<Baseline>& baseline, Baseline& written) {
    ProcessReport result = ScanOneProcess(process, environment, request.scan);
    ReleaseScan(process);
    if (console.log != nullptr) console.log->TakeErrors();  // the report says what went wrong
    AcceptExcludedModules(result, request.excludedModules);
    written.AcceptAll(result);
    if (baseline) baseline->Apply(result);
    return result;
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

    Baseline written;
    {
        ProgressLine progress(request, console);
        for (std::size_t k = 0; k < targets.size(); ++k) {
            TProcess& process = *targets[k];
            ProcessReport result;
            if (IsExcluded(process, request.excludedProcesses)) {
                result = ExcludedProcess(process);
            } else if (UserStopRequested()) {
                result = UnreachedProcess(process);
            } else {
                progress.Show(k, targets.size(), Format("[%d] %s", process.Pid, process.Name));
                result = ScanAndAccept(process, request, environment, console, baseline, written);
                // Named processes say on standard error why they were not scanned.
                if (!request.all && !result.scanned && !request.quiet)
                    console.err << Format("corvalent-cli: [%d] %s: %s", result.pid, result.name, result.error) << '\n';
            }
            outputs.Stream().Process(result);
            report.processes.push_back(std::move(result));
        }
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
