#include "cli/command_line.h"

#include <algorithm>
#include <sstream>

#include <CLI/CLI.hpp>

namespace corvalent::cli {
namespace {

// The switches of a scan; unhook takes them too, for the scans it makes.
// The --verbosity option, whose count tells whether it was given.
CLI::Option* AddScanOptions(CLI::App& command, ScanChoices& scan, bool& noPatches, bool& noIat, bool& noEat,
                            bool& noVTables, bool& noDataPointers, bool& noGuard, bool& noBreakpoints,
                            bool& noRegions, bool& noThreads) {
    command.add_flag("--no-patches", noPatches, "Skip inline patches and changed relocations");
    command.add_flag("--no-iat", noIat, "Skip the import address tables");
    command.add_flag("--no-eat", noEat, "Skip the export address tables");
    command.add_flag("--no-vtables", noVTables, "Skip virtual methods and class vtables");
    command.add_flag("--no-data-pointers", noDataPointers, "Skip function pointers in data sections");
    command.add_flag("--no-guard-pages", noGuard, "Skip the search for guarded regions");
    command.add_flag("--no-hw-breakpoints", noBreakpoints, "Skip the threads' debug registers");
    command.add_flag("--no-threads", noThreads, "Skip the threads' start addresses and call stacks");
    command.add_flag("--no-regions", noRegions,
                     "No walk of the address space: loader modules only, and no guard lifted while reading");
    CLI::Option* verbosity =
        command.add_option("--verbosity", scan.verbosity,
                           "Which pointer findings to show, 0 (fewest) to 3 (all); given as 3, also the threads in "
                           "code a runtime compiled")
            ->check(CLI::Range(0, 3))
            ->capture_default_str();
    command.add_flag("--suspend", scan.suspend, "Suspend the target's threads while it is read");
    return verbosity;
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& arguments) {
    ParseOutcome outcome;
    CliRequest& request = outcome.request;
    CLI::App app{"Shows what lives inside another process and finds the hooks in its modules.", "corvalent-cli"};
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--json", request.jsonPath, "Write the report as JSON to FILE (- for standard output)")
        ->type_name("FILE");
    app.add_flag("--verbose", request.verbose, "Write the engine's log lines to standard error");
    app.add_flag("--no-color", request.noColour, "No colours, even on a terminal");

    CLI::App* list = app.add_subcommand("list", "Processes: id, name, bitness, whether they can be opened");
    CLI::App* modules = app.add_subcommand("modules", "Every entry of a process's module list");
    modules->add_option("process", request.targets, "PID or NAME")->required()->expected(1);
    bool noRegions = false;
    modules->add_flag("--no-regions", noRegions, "Loader modules only");

    bool noPatches = false, noIat = false, noEat = false, noVTables = false, noDataPointers = false,
         noGuard = false, noBreakpoints = false, noThreads = false;
    CLI::App* scan = app.add_subcommand("scan", "Scan processes for hooks");
    scan->add_option("process", request.targets, "PIDs or NAMEs");
    scan->add_flag("--all", request.all, "Every process this build can open");
    const CLI::Option* scanVerbosity = AddScanOptions(*scan, request.scan, noPatches, noIat, noEat, noVTables,
                                                      noDataPointers, noGuard, noBreakpoints, noRegions, noThreads);
    scan->add_option("--baseline", request.baselinePath, "Hide the findings this file accepts")->type_name("FILE");
    scan->add_option("--write-baseline", request.writeBaselinePath, "Accept the current findings in this file")
        ->type_name("FILE");

    CLI::App* unhook = app.add_subcommand("unhook", "Undo findings: rescan, write the clean state, rescan");
    std::string unhookTarget;
    unhook->add_option("pid", unhookTarget, "PID")->required()->check(CLI::PositiveNumber);
    unhook->add_option("--finding", request.findingIds, "A finding's id (from scan)")->type_name("ID");
    unhook->add_flag("--all", request.all, "Every finding that can be undone");
    unhook->add_flag("--dry-run", request.dryRun, "Only tell what would be written");
    const CLI::Option* unhookVerbosity = AddScanOptions(*unhook, request.scan, noPatches, noIat, noEat, noVTables,
                                                        noDataPointers, noGuard, noBreakpoints, noRegions, noThreads);
    unhook->add_option("--baseline", request.baselinePath, "Leave the findings this file accepts")->type_name("FILE");

    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp& help) {
        std::ostringstream text;
        outcome.exitCode = app.exit(help, text, text);
        outcome.output = text.str();
        return outcome;
    } catch (const CLI::ParseError& failure) {
        outcome.exitCode = 2;
        outcome.error = failure.what();
        return outcome;
    }

    auto fail = [&](std::string message) {
        outcome.exitCode = 2;
        outcome.error = std::move(message);
        return outcome;
    };
    if (*list) request.command = Command::List;
    if (*modules) request.command = Command::Modules;
    if (*scan) {
        request.command = Command::Scan;
        if (request.all == !request.targets.empty()) return fail("scan: name processes (PID or NAME) or give --all, not both");
    }
    if (*unhook) {
        request.command = Command::Unhook;
        request.targets = {unhookTarget};
        if (request.all == !request.findingIds.empty()) return fail("unhook: give --finding ID... or --all, not both");
    }
    ScanChoices& choices = request.scan;
    choices.switches = {!noPatches, !noIat, !noEat, !noVTables, !noDataPointers && choices.verbosity > 1, !noGuard};
    choices.hardwareBreakpoints = !noBreakpoints;
    choices.threads = !noThreads;
    choices.verbosityGiven = scanVerbosity->count() > 0 || unhookVerbosity->count() > 0;
    choices.regions = !noRegions;
    outcome.ok = true;
    return outcome;
}

}  // namespace corvalent::cli
