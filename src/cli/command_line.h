#pragma once
// The console program's commands and options, parsed from its arguments.

#include <string>
#include <vector>

#include "engine/scan_driver.h"

namespace corvalent::cli {

enum class Command { List, Modules, Scan, Unhook };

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
};

struct CliRequest {
    Command command = Command::List;
    std::vector<std::string> targets;  // PIDs or names
    bool all = false;                  // scan: every process; unhook: every finding
    ScanChoices scan;
    std::vector<std::string> findingIds;
    bool dryRun = false;
    std::string jsonPath;  // "-": standard output
    std::string baselinePath;
    std::string writeBaselinePath;
    bool verbose = false;
    bool noColour = false;
};

// What parsing gave: a request, or the text to print and the exit code
// (0 after --help, 2 with a one-line error).
struct ParseOutcome {
    bool ok = false;
    CliRequest request;
    int exitCode = 0;
    std::string output;  // help text, for standard output
    std::string error;   // one line, for standard error
};

// `arguments` without the program name.
ParseOutcome ParseCommandLine(const std::vector<std::string>& arguments);

}  // namespace corvalent::cli
