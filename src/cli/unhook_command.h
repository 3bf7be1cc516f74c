#pragma once
// The unhook command: scan, undo the chosen findings with the engine's own
// undo (or only tell what it would write), scan again.

#include "cli/commands.h"
#include "discovery/process.h"

namespace corvalent::cli {

// Adds the process, with its undo steps and the findings of the rescan, to
// the report and prints the tables; the exit code (0 when every chosen
// finding was, or would be, undone).
int UnhookCommand(const CliRequest& request, TProcList& list, RunReport& report, Environment& environment,
                  Console& console);

}  // namespace corvalent::cli
