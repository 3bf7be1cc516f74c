#pragma once
// What every command does with one process: find it by id or name, list its
// entries, scan it, and take out what the user accepted in advance.

#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "cli/report.h"
#include "discovery/environment.h"
#include "discovery/process.h"

namespace corvalent::cli {

// Whether a name given by the user names the file: letters a to z in any
// case, the extension (".exe", ".dll") optional.
bool NamesFile(std::string_view wanted, std::string_view fileName, std::string_view extension);

struct ResolvedTargets {
    std::vector<TProcess*> processes;  // in the order named; a name may give several
    std::string error;                 // the first argument that names no process
};

// A PID or a process name per argument.
ResolvedTargets ResolveTargets(const TProcList& list, const std::vector<std::string>& targets);

// Whether --exclude names the process (by PID or name).
bool IsExcluded(const TProcess& process, const std::vector<std::string>& excluded);

// The report of a process --exclude keeps out of the work: nothing is asked of it.
ProcessReport ExcludedProcess(const TProcess& process);
// The report of a process the run did not reach because the user stopped it.
ProcessReport UnreachedProcess(const TProcess& process);

// Lists the process's entries (with the address-space walk when `regions`);
// the report says why when it could not.
ProcessReport ExamineProcess(TProcess& process, Environment& environment, bool regions);

// The engine's options a run's scans share, from the choices: set once,
// before the first scan (several processes may be scanned at once).
void ApplyEngineOptions(const ScanChoices& choices);

// Lists and scans, within the choices' time limit; the findings and gaps are
// described while the scan's data are kept for an undo. ReleaseScan frees them.
ProcessReport ScanOneProcess(TProcess& process, Environment& environment, const ScanChoices& choices);
void ReleaseScan(TProcess& process);

// Moves the findings in and into the modules --exclude-module names, and the
// gaps of those modules, out of the report, counting them as accepted.
void AcceptExcludedModules(ProcessReport& report, const std::vector<std::string>& modules);

}  // namespace corvalent::cli
