/*
 * Scans one process, picks entries of its module list and writes them out, recording each result
 * in the report. The scan comes first because its findings both choose the entries under
 * --all-findings and supply the tags passed to each dump. The chosen entries are plain pointers
 * into the process's list, so they are used up before the scan is released. A failure to choose is
 * carried as text to the end, so that the report is still streamed and finished before the command
 * fails.
 */
#include "cli/dump_command.h"

#include <algorithm>

#include "cli/command_support.h"
#include "cli/process_work.h"
#include "core/format.h"
#include "core/text.h"
#include "discovery/finding_site.h"
#include "engine/entry_dump.h"
#include "engine/technique_labels.h"
#include "views/finding_names.h"

namespace corvalent::cli {
namespace {

// Takes a lookup's result as it comes: null is ignored and a repeat keeps its first place, so
// several findings in one module give one dump.
void AddOnce(std::vector<const TModule*>& chosen, const TModule* entry) {
    if (entry != nullptr && std::find(chosen.begin(), chosen.end(), entry) == chosen.end()) chosen.push_back(entry);
}

// Where findings lie, the private code and hidden images their hooks lead
// into (the payload an analyst wants beside the patched module), and the
// entries that are findings themselves (injected code, hidden images).
std::vector<const TModule*> EntriesOfFindings(const TProcess& process, const ProcessReport& scanned) {
    std::vector<const TModule*> chosen;
    for (const FindingRecord& finding : scanned.findings) {
        AddOnce(chosen, process.Modules.FindByAddress(FindingSite(*finding.source)));
        const TModule* destination = process.Modules.FindByAddress(views::DestinationOf(*finding.source));
        // A hook that leads into an ordinary module or mapped file does not add that file; it is
        // chosen only if a finding lies in it or it is a finding itself.
        if (destination != nullptr && destination->Kind != mkModule && destination->Kind != mkMappedFile)
            AddOnce(chosen, destination);
    }
    for (const auto& entry : process.Modules)
        if (EntryTechnique(*entry)) AddOnce(chosen, entry.get());
    return chosen;
}

// The entries the request names; an error line when it names none.
std::vector<const TModule*> ChooseEntries(const CliRequest& request, const TProcess& process,
                                          const ProcessReport& scanned, std::string& error) {
    const DumpChoices& choices = request.dump;
    std::vector<const TModule*> chosen;
    // The choices rank: all findings, then the address, then the name. Finding nothing here sets
    // no error, so a process without findings ends as a success with no files.
    if (choices.allFindings) return EntriesOfFindings(process, scanned);
    if (choices.address) {
        AddOnce(chosen, process.Modules.FindByAddress(*choices.address));
        if (chosen.empty())
            error = Format(AddressFormat("no entry of [%d] %s holds 0x%.8x", process.Is64Bit), process.Pid, process.Name,
                           *choices.address);
        return chosen;
    }
    // Homonymous modules are all written: their names carry their bases.
    for (const auto& entry : process.Modules)
        if (NamesFile(choices.module, entry->Name, ".dll") || NamesFile(choices.module, entry->FileName(), ".dll"))
            AddOnce(chosen, entry.get());
    if (chosen.empty())
        error = Format("no module named \"%s\" in [%d] %s (modules lists them)", choices.module, process.Pid, process.Name);
    return chosen;
}

DumpRecord DumpOne(const TModule& entry, const TProcess& process, const CliRequest& request, Environment& environment,
                   DumpAllowance& allowance) {
    const DumpOutcome outcome = DumpEntry(entry, process, environment.system, {request.dump.folder, {}, request.dump.force},
                                          allowance, views::TagsOf(process, entry));
    DumpRecord record;
    record.entry = ValidUtf8(StableEntryName(entry));
    record.kind = entry.Kind;
    record.base = entry.Base;
    record.size = entry.Size;
    for (const DumpedFile& file : outcome.files) record.files.push_back({ValidUtf8(file.path), file.size});
    for (const std::string& note : outcome.notes) record.notes.push_back(ValidUtf8(note));
    record.error = ValidUtf8(outcome.error);
    return record;
}

}  // namespace

int DumpCommand(const CliRequest& request, TProcList& list, RunReport& report, Environment& environment,
                Console& console) {
    const ResolvedTargets resolved = ResolveTargets(list, request.targets);
    if (!resolved.error.empty()) return Fail(console, resolved.error);
    // Only the first resolved process is dumped.
    TProcess& process = *resolved.processes.front();
    ReportOutputs outputs(request, console);
    if (!outputs.Opened()) return kExitError;
    outputs.Stream().Start(report);

    // The scan gives the tags, and the entries --all-findings writes.
    ProcessReport result = ScanOneProcess(process, environment, request.scan);
    if (console.log != nullptr) console.log->TakeErrors();  // the report says what went wrong
    std::string error;
    std::vector<const TModule*> chosen;
    // Entries are chosen only after a completed examination; any other status becomes the error
    // and leaves the list empty, so the loop below writes nothing.
    if (result.status == ProcessStatus::Examined) chosen = ChooseEntries(request, process, result, error);
    else error = Format("[%d] %s: %s: nothing was written", result.pid, result.name, result.error);

    // One allowance is passed by reference to every dump, so it belongs to the whole command and
    // not to each entry.
    DumpAllowance allowance(kDefaultDumpAllowance);
    for (const TModule* entry : chosen) result.dumps.push_back(DumpOne(*entry, process, request, environment, allowance));
    // Waits for the last dump, since DumpOne still reads the process and its entries.
    ReleaseScan(process);

    if (PrintsTables(request) && error.empty()) console.out << DumpText(result, request.dump.folder, StyleFor(request, console));
    // Streamed before the move below empties result; later code reads the records through the
    // report.
    outputs.Stream().Process(result);
    report.processes.push_back(std::move(result));
    const bool written = outputs.Finish(report);
    if (!error.empty()) return Fail(console, error);
    bool failed = false;
    // Every failed dump is reported, not just the first: with three entries and one failure, the
    // other two stay recorded and the exit code is still kExitError.
    for (const DumpRecord& dump : report.processes.back().dumps) {
        if (dump.error.empty()) continue;
        Fail(console, dump.error);
        failed = true;
    }
    return written && !failed ? kExitClean : kExitError;
}

}  // namespace corvalent::cli
