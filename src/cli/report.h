#pragma once
// What one run of the console program found, independent of how it is
// shown: the processes it looked at, their entries, findings, the parts it
// could not compare, and undo steps; what the run tells a script in the end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "cli/finding_record.h"
#include "core/coverage.h"
#include "discovery/module.h"
#include "engine/entry_dump.h"

namespace corvalent::cli {

inline constexpr int kExitClean = 0;       // nothing found (after the baseline), and everything compared
inline constexpr int kExitFindings = 1;    // findings, or findings that undoing left
inline constexpr int kExitError = 2;       // an error stopped the work
inline constexpr int kExitIncomplete = 3;  // nothing found, but something was not compared or not examined

struct EntryRecord {
    TModuleKind kind = mkModule;
    std::string name;
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::string path;
    std::string info;
    int bitness = 32;  // of the entry's code
    std::string technique;  // injected code and hidden images: "code injection"
    std::string mitre;
};

// "module", "mapped-file", ...: identifiers of the report; "mapped file", ...: the table's words.
std::string_view EntryKindId(TModuleKind kind);
std::string_view EntryKindText(TModuleKind kind);

std::vector<EntryRecord> DescribeEntries(const TProcess& process);

// One part of a process the scan could not compare.
struct GapRecord {
    std::optional<std::string> module;  // the entry's stable name; nothing: the process as a whole
    std::uint64_t rva = 0;
    std::uint64_t size = 0;  // 0: the whole entry (or process)
    TGapReason reason = grReadFailed;
    std::optional<std::uint32_t> protection;  // of the pages, where the scan saw them
    std::uint32_t threads = 0;               // threads not examined, or whose stacks were not read, when counted
};

// The gaps of the process's last scan, in the order the engine found them.
std::vector<GapRecord> DescribeCoverage(const TProcess& process);

enum class ProcessStatus {
    Listed,        // taken from the process list only
    Examined,      // its entries were listed, or it was scanned
    NotOpened,     // the tool may not read it
    OtherBitness,  // a 64-bit process seen by the i686 build: the x86_64 build examines it
    NoModules,     // it ended, or its loader data could not be read
    Stopped,       // the user or its time limit stopped the work on it
    Excluded,      // --exclude named it: nothing of it is read
};
std::string_view StatusId(ProcessStatus status);

// One finding the unhook command undid, would undo, or left.
struct UnhookStep {
    enum class Action { Planned, Written, WouldWrite, AlreadyClean, Refused, Failed };
    std::string id;
    std::string type;
    std::string function;
    Action action = Action::Failed;
    std::uint64_t address = 0;
    std::vector<std::uint8_t> before;  // what the target holds there
    std::vector<std::uint8_t> after;   // what undoing writes
    std::string note;                  // why it was left, or what a register clearing does
};
std::string_view ActionId(UnhookStep::Action action);

// One entry the dump command wrote (or could not).
struct DumpRecord {
    std::string entry;  // the entry's stable name
    TModuleKind kind = mkModule;
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::vector<DumpedFile> files;   // in the order written
    std::vector<std::string> notes;  // what an analyst should know about the bytes
    std::string error;               // empty when every file was written
};

struct ProcessReport {
    std::uint32_t pid = 0;
    std::string name;
    std::string path;
    std::optional<int> bitness;  // nothing when the process could not be asked
    bool canOpen = false;
    ProcessStatus status = ProcessStatus::Listed;
    std::string error;  // one line, for the statuses that stopped the work
    bool hasEntries = false;
    std::vector<EntryRecord> entries;
    bool scanned = false;
    std::vector<FindingRecord> findings;  // after the baseline; for unhook, those of the rescan
    std::vector<FindingRecord> details;   // thread details (IsThreadDetail), unless --verbosity was given
    std::size_t accepted = 0;             // findings the baseline hid
    std::size_t acceptedByExclusion = 0;  // findings in or into the modules --exclude-module names
    // Coverage is judged by the commands that scan: every process they meet has it.
    bool judged = false;
    std::vector<GapRecord> coverage;  // after the baseline
    std::size_t acceptedGaps = 0;     // gaps the baseline accepts
    std::string phase;                // unhook: "before-undo" or "after-undo"
    std::vector<UnhookStep> unhook;
    std::vector<DumpRecord> dumps;

    // Examined, and nothing left uncompared.
    bool Complete() const { return status == ProcessStatus::Examined && coverage.empty(); }
};

struct ToolFacts {
    std::string version;  // "0.9.0"
    std::string flavour;  // "x86_64" or "i686"
    std::string host;
    std::string time;  // UTC, ISO 8601
};

struct RunReport {
    std::string command;
    ToolFacts tool;
    CliRequest request;  // what the run was asked, for the report's options
    std::vector<ProcessReport> processes;
};

// The counts every summary gives.
struct RunSummary {
    std::size_t processes = 0;
    std::size_t examined = 0;
    std::size_t failed = 0;  // processes with an error
    std::size_t excluded = 0;
    std::size_t stopped = 0;
    std::size_t notExamined = 0;  // to be scanned, but not examined (stopped ones included)
    std::size_t incomplete = 0;   // examined, with gaps
    std::size_t findings = 0;
    std::size_t acceptedByBaseline = 0;
    std::size_t acceptedByExclusion = 0;
    std::size_t acceptedGaps = 0;
};
RunSummary Summarize(const RunReport& report);

// The exit code of a scan that ran to its end: findings first, then what it
// could not look at (kExitFindings, kExitIncomplete or kExitClean).
int OutcomeCode(const RunSummary& summary);

// Moves the thread details (IsThreadDetail) from the findings to the details, in order.
void SetThreadDetailsApart(ProcessReport& process);

// A process record's own facts, before anything is listed or scanned.
ProcessReport StartProcessReport(const TProcess& process);

// The hex form of bytes in reports and tables: "E9 00 10 00 00".
std::string HexBytes(const std::vector<std::uint8_t>& bytes);

}  // namespace corvalent::cli
