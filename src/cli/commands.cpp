#include "cli/commands.h"

#include <chrono>

#include "cli/command_support.h"
#include "cli/dump_command.h"
#include "cli/process_work.h"
#include "cli/scan_command.h"
#include "cli/unhook_command.h"
#include "core/format.h"

namespace corvalent::cli {
namespace {

int ListCommand(const CliRequest& request, TProcList& list, RunReport& report, Console& console) {
    ReportOutputs outputs(request, console);
    if (!outputs.Opened()) return kExitError;
    outputs.Stream().Start(report);
    for (const auto& process : list) {
        report.processes.push_back(StartProcessReport(*process));
        outputs.Stream().Process(report.processes.back());
    }
    if (PrintsTables(request)) console.out << ProcessListText(report, StyleFor(request, console));
    return outputs.Finish(report) ? kExitClean : kExitError;
}

int ModulesCommand(const CliRequest& request, TProcList& list, RunReport& report, Environment& environment,
                   Console& console) {
    const ResolvedTargets resolved = ResolveTargets(list, request.targets);
    if (!resolved.error.empty()) return Fail(console, resolved.error);
    ReportOutputs outputs(request, console);
    if (!outputs.Opened()) return kExitError;
    outputs.Stream().Start(report);
    TProcess& process = *resolved.processes.front();
    report.processes.push_back(ExamineProcess(process, environment, request.scan.regions));
    const ProcessReport& examined = report.processes.back();
    outputs.Stream().Process(examined);
    if (PrintsTables(request) && examined.error.empty()) console.out << EntriesText(examined, StyleFor(request, console));
    const bool written = outputs.Finish(report);
    if (!examined.error.empty()) return Fail(console, Format("[%d] %s: %s", process.Pid, process.Name, examined.error));
    return written ? kExitClean : kExitError;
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
    report.request = request;
    if (report.tool.time.empty()) report.tool.time = UtcNow();
    static constexpr const char* kNames[] = {"list", "modules", "scan", "unhook", "dump"};
    report.command = kNames[static_cast<int>(request.command)];

    TProcList list;
    if (!ListProcesses(list, environment.system, nullptr)) return Fail(console, "cannot take the process snapshot");
    ApplyEngineOptions(request.scan);
    switch (request.command) {
    case Command::List: return ListCommand(request, list, report, console);
    case Command::Modules: return ModulesCommand(request, list, report, environment, console);
    case Command::Scan: return ScanCommand(request, list, report, environment, console);
    case Command::Unhook: return UnhookCommand(request, list, report, environment, console);
    case Command::Dump: return DumpCommand(request, list, report, environment, console);
    }
    return kExitError;
}

}  // namespace corvalent::cli
