#pragma once
// The dump command: scan, then write the chosen entries as they are in
// memory, each beside its clean image and the tags of its findings.

#include "cli/commands.h"
#include "discovery/process.h"

namespace corvalent::cli {

// Adds the process, with its findings and what was written, to the report
// and prints the files; kExitClean when every chosen entry was written.
int DumpCommand(const CliRequest& request, TProcList& list, RunReport& report, Environment& environment,
                Console& console);

}  // namespace corvalent::cli
