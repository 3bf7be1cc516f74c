#pragma once
// The console program's commands on a live (or simulated) system: list,
// modules, scan and unhook, with their reports, tables and exit codes.

#include <functional>
#include <ostream>
#include <string>

#include "cli/command_line.h"
#include "cli/console_log.h"
#include "cli/report.h"
#include "discovery/environment.h"

namespace corvalent::cli {

inline constexpr int kExitClean = 0;     // nothing found (after the baseline)
inline constexpr int kExitFindings = 1;  // findings, or findings that undoing left
inline constexpr int kExitError = 2;     // an error stopped the work

struct Console {
    std::ostream& out;
    std::ostream& err;
    bool outIsTerminal = false;
    bool errIsTerminal = false;
    ConsoleLogSink* log = nullptr;
};

// Runs the request; the exit code. `tool` describes this program in reports.
int RunCommand(const CliRequest& request, Environment& environment, const ToolFacts& tool, Console& console);

}  // namespace corvalent::cli
