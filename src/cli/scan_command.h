#pragma once
// The scan command: every chosen process in turn, each reported (and
// streamed) as soon as it is done; a baseline and the excluded modules take
// out what is accepted; the exit code says what was found and whether
// everything was looked at.

#include "cli/commands.h"
#include "discovery/process.h"

namespace corvalent::cli {

// Adds every process it chose (excluded and unreached ones too) to the
// report, writes the outputs and the tables; the exit code.
int ScanCommand(const CliRequest& request, TProcList& list, RunReport& report, Environment& environment,
                Console& console);

}  // namespace corvalent::cli
