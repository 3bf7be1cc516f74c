#pragma once
// The console program's commands and options, parsed from its arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/scan_driver.h"

namespace corvalent::cli {

enum class Command { List, Modules, Scan, Unhook, Dump };

struct ScanChoices {
    ScanSwitches switches{true, true, true, true, true, true};
    bool hardwareBreakpoints = true;
    bool threads = true;  // start addresses and call stacks of the target's threads
    // Walk the address space: mapped files, hidden images, executable regions,
    // and the guarded pages lifted while modules are read.
    bool regions = true;
    int verbosity = 3;
    // --verbosity was given: a thread finding in a runtime's compiled code
    // (level 3) is then a finding like any other, not a detail.
    bool verbosityGiven = false;
    bool suspend = false;
    // Every changed run of a module is a finding of its own, however many there are.
    bool keepHugePatches = false;
    bool skipUnwrittenPages = false;
    std::optional<double> timeoutSeconds;  // per process; nothing: no limit
};

// What the dump command writes, and where.
struct DumpChoices {
    std::string module;                  // --module: the entries of that file name
    std::optional<std::uint64_t> address;  // --address: the entry holding it
    bool allFindings = false;            // --all-findings: every entry a finding lies in or leads into
    std::string folder;                  // --out
    bool force = false;                  // files of the same names are replaced
};

struct CliRequest {
    Command command = Command::List;
    std::vector<std::string> targets;  // PIDs or names
    bool all = false;                  // scan: every process; unhook: every finding that can be undone
    std::vector<std::string> excludedProcesses;  // PIDs or names never touched
    std::vector<std::string> excludedModules;    // file names whose findings count as accepted
    ScanChoices scan;
    std::vector<std::string> findingIds;
    bool dryRun = false;
    DumpChoices dump;
    std::string jsonPath;    // "-": standard output
    std::string ndjsonPath;  // "-": standard output
    std::string baselinePath;
    std::string writeBaselinePath;
    // scan: processes scanned at once (--jobs); 0: one per processor, at most kMostJobs.
    std::size_t jobs = 0;
    bool verbose = false;
    bool quiet = false;
    bool noColour = false;
};

// The most processes a scan works on at once unless --jobs asks for more.
// Each holds the copies of its modules while they are compared, about as much
// again as the rest of the program: two keep a machine's scan within twice
// the memory of one process's.
inline constexpr std::size_t kMostJobs = 2;

// What parsing gave: a request, or the text to print and the exit code
// (0 after --help or --version, 2 with a one-line error).
struct ParseOutcome {
    bool ok = false;
    CliRequest request;
    int exitCode = 0;
    std::string output;  // help or version text, for standard output
    std::string error;   // one line, for standard error
};

// `arguments` without the program name, as UTF-8; `version` is what
// --version prints.
ParseOutcome ParseCommandLine(const std::vector<std::string>& arguments, std::string_view version = {});

// Whether the command's data go to standard output: no table may go there then.
inline bool DataOnStandardOutput(const CliRequest& request) {
    return request.jsonPath == "-" || request.ndjsonPath == "-";
}

}  // namespace corvalent::cli
