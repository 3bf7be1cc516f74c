#include "cli/command_line.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include <CLI/CLI.hpp>

namespace corvalent::cli {
namespace {

// The switches of a scan; unhook takes them too, for the scans it makes.
struct ScanSwitchFlags {
    bool noPatches = false, noIat = false, noEat = false, noVTables = false, noDataPointers = false, noGuard = false,
         noBreakpoints = false, noThreads = false, noRegions = false;
};

// Returns the --verbosity option, whose count tells whether it was given.
CLI::Option* AddScanOptions(CLI::App& command, ScanChoices& scan, ScanSwitchFlags& off) {
    command.add_flag("--no-patches", off.noPatches, "Skip inline patches and changed relocations");
    command.add_flag("--no-iat", off.noIat, "Skip the import address tables");
    command.add_flag("--no-eat", off.noEat, "Skip the export address tables");
    command.add_flag("--no-vtables", off.noVTables, "Skip virtual methods and class vtables");
    command.add_flag("--no-data-pointers", off.noDataPointers, "Skip function pointers in data sections");
    command.add_flag("--no-guard-pages", off.noGuard, "Skip the search for guarded regions");
    command.add_flag("--no-hw-breakpoints", off.noBreakpoints, "Skip the threads' debug registers");
    command.add_flag("--no-threads", off.noThreads, "Skip the threads' start addresses and call stacks");
    command.add_flag("--no-regions", off.noRegions,
                     "No walk of the address space: loader modules only, and no guard lifted while reading");
    CLI::Option* verbosity =
        command.add_option("--verbosity", scan.verbosity,
                           "Which pointer findings to show, 0 (fewest) to 3 (all); given as 3, also the threads in "
                           "code a runtime compiled")
            ->check(CLI::Range(0, 3))
            ->capture_default_str();
    command.add_flag("--suspend", scan.suspend, "Suspend the target's threads while it is read");
    command.add_flag("--keep-huge-patches", scan.keepHugePatches,
                     "List every changed run of a module instead of one \"Huge patch\" finding");
    command.add_flag("--skip-unwritten-pages", scan.skipUnwrittenPages,
                     "Do not read image pages the process never wrote (Windows tells them): faster, but blind to an "
                     "image section made from bytes that are no longer its file's");
    return verbosity;
}

void AddExcludedModules(CLI::App& command, CliRequest& request) {
    command.add_option("--exclude-module", request.excludedModules,
                       "A module (file name) whose findings count as accepted, and are never undone")
        ->type_name("NAME")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// "0x7FF812340000" or "7FF812340000": an address is hexadecimal, as every table prints it.
std::optional<std::uint64_t> ParseAddress(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    std::uint64_t value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& arguments, std::string_view version) {
    ParseOutcome outcome;
    CliRequest& request = outcome.request;
    CLI::App app{"Shows what lives inside another process and finds the hooks in its modules.", "corvalent-cli"};
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", std::string(version), "Print the version, the flavour and the build date");
    app.add_option("--json", request.jsonPath, "Write the report as JSON to FILE (- for standard output)")
        ->type_name("FILE");
    app.add_option("--ndjson", request.ndjsonPath,
                   "Write the report to FILE as it is made, one JSON object per line (- for standard output)")
        ->type_name("FILE");
    app.add_flag("--verbose", request.verbose, "Write the engine's log lines to standard error");
    app.add_flag("--quiet", request.quiet, "No progress and no table: only the report, errors and the exit code");
    app.add_flag("--no-color", request.noColour, "No colours, even on a terminal (NO_COLOR does the same)");

    CLI::App* list = app.add_subcommand("list", "Processes: id, name, bitness, whether they can be opened");
    CLI::App* modules = app.add_subcommand("modules", "Every entry of a process's module list");
    modules->add_option("process", request.targets, "PID or NAME")->required()->expected(1);
    ScanSwitchFlags off;
    modules->add_flag("--no-regions", off.noRegions, "Loader modules only");

    CLI::App* scan = app.add_subcommand("scan", "Scan processes for hooks");
    scan->add_option("process", request.targets, "PIDs or NAMEs (with or without .exe, any case)");
    scan->add_flag("--all", request.all, "Every process");
    scan->add_option("--exclude", request.excludedProcesses, "A process (PID or NAME) never to touch")
        ->type_name("PID|NAME")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    AddExcludedModules(*scan, request);
    const CLI::Option* scanVerbosity = AddScanOptions(*scan, request.scan, off);
    double timeout = 0;
    CLI::Option* timeoutOption =
        scan->add_option("--timeout", timeout, "Stop the work on one process after SECONDS and go on with the next")
            ->type_name("SECONDS")
            ->check(CLI::PositiveNumber);
    scan->add_option("--jobs", request.jobs,
                     "Scan N processes at once (default: one per processor, at most " + std::to_string(kMostJobs) + ")")
        ->type_name("N")
        ->check(CLI::Range(std::size_t{1}, std::size_t{64}));
    scan->add_option("--baseline", request.baselinePath, "Hide the findings and gaps this file accepts")
        ->type_name("FILE");
    scan->add_option("--write-baseline", request.writeBaselinePath, "Accept the current findings and gaps in this file")
        ->type_name("FILE");

    CLI::App* unhook = app.add_subcommand("unhook", "Undo findings: rescan, write the clean state, rescan");
    std::string unhookTarget;
    unhook->add_option("pid", unhookTarget, "PID")->required()->check(CLI::PositiveNumber);
    unhook->add_option("--finding", request.findingIds, "A finding's id (from scan)")->type_name("ID");
    unhook->add_flag("--all", request.all, "Every finding that can be undone");
    unhook->add_flag("--dry-run", request.dryRun, "Only tell what would be written");
    AddExcludedModules(*unhook, request);
    const CLI::Option* unhookVerbosity = AddScanOptions(*unhook, request.scan, off);
    unhook->add_option("--baseline", request.baselinePath, "Leave the findings this file accepts")->type_name("FILE");

    CLI::App* dump = app.add_subcommand("dump", "Write modules or regions as they are in memory, for a disassembler");
    std::string dumpTarget;
    std::string dumpAddress;
    dump->add_option("pid", dumpTarget, "PID")->required()->check(CLI::PositiveNumber);
    CLI::Option* dumpModule = dump->add_option("--module", request.dump.module, "The module (file name) to write")->type_name("NAME");
    CLI::Option* dumpAt =
        dump->add_option("--address", dumpAddress, "The entry holding this address (hexadecimal)")->type_name("ADDR");
    CLI::Option* dumpAll = dump->add_flag("--all-findings", request.dump.allFindings,
                                          "Every entry a finding lies in or leads into, after a scan");
    dump->add_option("--out", request.dump.folder, "The folder to write into (made when missing)")
        ->type_name("DIR")
        ->required();
    dump->add_flag("--force", request.dump.force, "Replace files of the same names");
    AddScanOptions(*dump, request.scan, off);

    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::Success& helpOrVersion) {
        std::ostringstream text;
        outcome.exitCode = app.exit(helpOrVersion, text, text);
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
    if (*dump) {
        request.command = Command::Dump;
        request.targets = {dumpTarget};
        if (dumpModule->count() + dumpAt->count() + dumpAll->count() != 1)
            return fail("dump: give one of --module NAME, --address ADDR and --all-findings");
        if (dumpAt->count() > 0) {
            request.dump.address = ParseAddress(dumpAddress);
            if (!request.dump.address) return fail("dump: --address takes a hexadecimal address, not " + dumpAddress);
        }
        if (dumpModule->count() > 0 && request.dump.module.empty()) return fail("dump: --module needs a name");
    }
    if (request.jsonPath == "-" && request.ndjsonPath == "-")
        return fail("--json - and --ndjson - cannot both have standard output");
    ScanChoices& choices = request.scan;
    choices.switches = {!off.noPatches, !off.noIat,           !off.noEat,
                        !off.noVTables, !off.noDataPointers && choices.verbosity > 1, !off.noGuard};
    choices.hardwareBreakpoints = !off.noBreakpoints;
    choices.threads = !off.noThreads;
    choices.verbosityGiven = scanVerbosity->count() > 0 || unhookVerbosity->count() > 0;
    choices.regions = !off.noRegions;
    if (timeoutOption->count() > 0) choices.timeoutSeconds = timeout;
    outcome.ok = true;
    return outcome;
}

}  // namespace corvalent::cli
