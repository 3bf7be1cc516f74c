#pragma once
// What every command does with one process: find it by id or name, list its
// entries, scan it.

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/report.h"
#include "discovery/environment.h"
#include "discovery/process.h"

namespace corvalent::cli {

struct ResolvedTargets {
    std::vector<TProcess*> processes;  // in the order named; a name may give several
    std::string error;                 // the first argument that names no process
};

// A PID or a process name (case ignored) per argument.
ResolvedTargets ResolveTargets(const TProcList& list, const std::vector<std::string>& targets);

// Lists the process's entries (with the address-space walk when `regions`);
// the report says why when it could not.
ProcessReport ExamineProcess(TProcess& process, Environment& environment, bool regions);

// Lists and scans; the findings are described while the scan's data are
// kept for an undo. ReleaseScan frees them.
ProcessReport ScanOneProcess(TProcess& process, Environment& environment, const ScanChoices& choices);
void ReleaseScan(TProcess& process);

}  // namespace corvalent::cli
