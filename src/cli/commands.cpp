#include "cli/commands.h"

#include <chrono>

#include "cli/command_support.h"
#include "cli/process_work.h"
#include "cli/report_json.h"
#include "cli/unhook_command.h"
#include "core/format.h"

namespace corvalent::cli {
namespace {

// Writes the JSON report where --json asked; false (with the error line) when it could not.
bool WriteReport(const CliRequest& request, const RunReport& report, Console& console) {
    if (request.jsonPath.empty()) return true;
    const std::string text = ReportJson(report).dump(2) + "\n";
    if (request.jsonPath == "-") {
        console.out << text;
        return true;
    }
    if (WriteTextFile(request.jsonPath, text)) return true;
    Fail(console, Format("cannot write the report to %s", request.jsonPath));
    return false;
}

// One line per process on standard error; on a terminal a bar that rewrites itself.
void ShowProgress(Console& console, std::size_t done, std::size_t total, const TProcess& process) {
    if (!console.errIsTerminal) {
        console.err << Format("scanning %d/%d [%d] %s", done + 1, total, process.Pid, process.Name) << '\n';
        return;
    }
    constexpr std::size_t kWidth = 30;
    const std::size_t filled = total == 0 ? kWidth : done * kWidth / total;
    const std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '.');
    std::string line = Format("\r[%s] %d/%d [%d] %s", bar, done + 1, total, process.Pid, process.Name);
    line.resize(std::max<std::size_t>(line.size(), 79), ' ');
    console.err << line.substr(0, 79) << std::flush;
}

int ListCommand(const CliRequest& request, TProcList& list, RunReport& report, Console& console) {
    for (const auto& process : list) report.processes.push_back(StartProcessReport(*process));
    if (PrintsTables(request)) console.out << ProcessListText(report, StyleFor(request, console));
    return WriteReport(request, report, console) ? kExitClean : kExitError;
}

int ModulesCommand(const CliRequest& request, TProcList& list, RunReport& report, Environment& environment,
                   Console& console) {
    const ResolvedTargets resolved = ResolveTargets(list, request.targets);
    if (!resolved.error.empty()) return Fail(console, resolved.error);
    TProcess& process = *resolved.processes.front();
    report.processes.push_back(ExamineProcess(process, environment, request.scan.regions));
    const ProcessReport& examined = report.processes.back();
    if (PrintsTables(request) && examined.error.empty()) console.out << EntriesText(examined, StyleFor(request, console));
    const bool written = WriteReport(request, report, console);
    if (!examined.error.empty()) return Fail(console, Format("[%d] %s: %s", process.Pid, process.Name, examined.error));
    return written ? kExitClean : kExitError;
}

int ScanCommand(const CliRequest& request, TProcList& list, RunReport& report, Environment& environment,
                Console& console) {
    bool baselineRead = true;
    const std::optional<Baseline> baseline = LoadBaseline(request, console, baselineRead);
    if (!baselineRead) return kExitError;
    std::vector<TProcess*> targets;
    if (request.all) {
        // The 32-bit build leaves 64-bit processes to the x86_64 build.
        for (const auto& process : list)
            if (ToolExamines(*process, environment.system)) targets.push_back(process.get());
    } else {
        ResolvedTargets resolved = ResolveTargets(list, request.targets);
        if (!resolved.error.empty()) return Fail(console, resolved.error);
        targets = std::move(resolved.processes);
    }

    const TextStyle style = StyleFor(request, console);
    bool stopped = false;
    for (std::size_t k = 0; k < targets.size(); ++k) {
        TProcess& process = *targets[k];
        if (request.all) ShowProgress(console, k, targets.size(), process);
        report.processes.push_back(ScanOneProcess(process, environment, request.scan));
        ReleaseScan(process);
        if (console.log != nullptr) console.log->TakeErrors();  // the report says what went wrong
        const ProcessReport& scanned = report.processes.back();
        if (!scanned.error.empty() && !request.all) {
            Fail(console, Format("[%d] %s: %s", process.Pid, process.Name, scanned.error));
            stopped = true;
        }
    }
    if (request.all && console.errIsTerminal) console.err << '\n';

    if (!request.writeBaselinePath.empty() && !WriteTextFile(request.writeBaselinePath, BaselineText(report)))
        return Fail(console, Format("cannot write the baseline %s", request.writeBaselinePath));
    if (baseline) baseline->Apply(report);
    if (PrintsTables(request)) {
        for (const ProcessReport& process : report.processes) {
            if (request.all && process.error.empty() && process.findings.empty()) continue;  // the summary counts them
            console.out << FindingsText(process, style);
        }
        if (request.all || report.processes.size() > 1) console.out << SummaryText(report, style);
    }
    if (!WriteReport(request, report, console) || stopped) return kExitError;
    return report.FindingCount() == 0 ? kExitClean : kExitFindings;
}

std::string TwoDigits(long long value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// "2026-12-14T04:50:00Z"
std::string UtcNow() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    return std::to_string(static_cast<int>(date.year())) + "-" + TwoDigits(static_cast<unsigned>(date.month())) + "-" +
           TwoDigits(static_cast<unsigned>(date.day())) + "T" + TwoDigits(time.hours().count()) + ":" +
           TwoDigits(time.minutes().count()) + ":" + TwoDigits(time.seconds().count()) + "Z";
}

}  // namespace

int RunCommand(const CliRequest& request, Environment& environment, const ToolFacts& tool, Console& console) {
    RunReport report;
    report.tool = tool;
    if (report.tool.time.empty()) report.tool.time = UtcNow();
    static constexpr const char* kNames[] = {"list", "modules", "scan", "unhook"};
    report.command = kNames[static_cast<int>(request.command)];

    TProcList list;
    if (!ListProcesses(list, environment.system, nullptr)) return Fail(console, "cannot take the process snapshot");
    switch (request.command) {
    case Command::List: return ListCommand(request, list, report, console);
    case Command::Modules: return ModulesCommand(request, list, report, environment, console);
    case Command::Scan: return ScanCommand(request, list, report, environment, console);
    case Command::Unhook: {
        const int code = UnhookCommand(request, list, report, environment, console);
        if (code == kExitError) return code;
        return WriteReport(request, report, console) ? code : kExitError;
    }
    }
    return kExitError;
}

}  // namespace corvalent::cli
