#pragma once
// The console program's commands on a live (or simulated) system: list,
// modules, scan and unhook, with their reports, tables and exit codes.

#include <ostream>
#include <string>

#include "cli/command_line.h"
#include "cli/console_log.h"
#include "cli/report.h"
#include "discovery/environment.h"

namespace corvalent::cli {

struct Console {
    std::ostream& out;
    std::ostream& err;
    bool outIsTerminal = false;
    bool errIsTerminal = false;
    bool colourAllowed = true;  // false when NO_COLOR asks for none
    ConsoleLogSink* log = nullptr;
};

// Runs the request; the exit code. `tool` describes this program in reports.
int RunCommand(const CliRequest& request, Environment& environment, const ToolFacts& tool, Console& console);

}  // namespace corvalent::cli
