#pragma once
// What one run of the console program found, independent of how it is
// shown: the processes it looked at, their entries, findings and undo steps.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/finding_record.h"
#include "discovery/module.h"

namespace corvalent::cli {

struct EntryRecord {
    TModuleKind kind = mkModule;
    std::string name;
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::string path;
    std::string info;
    int bitness = 32;  // of the entry's code
};

// "module", "mapped-file", ...: identifiers of the report; "mapped file", ...: the table's words.
std::string_view EntryKindId(TModuleKind kind);
std::string_view EntryKindText(TModuleKind kind);

std::vector<EntryRecord> DescribeEntries(const TProcess& process);

enum class ProcessStatus {
    Listed,        // taken from the process list only
    Examined,      // its entries were listed, or it was scanned
    NotOpened,     // the tool may not read it
    OtherBitness,  // a 64-bit process seen by the i686 build: the x86_64 build examines it
    NoModules,     // it ended, or its loader data could not be read
};
std::string_view StatusId(ProcessStatus status);

// One finding the unhook command undid, would undo, or left.
struct UnhookStep {
    enum class Action { Written, WouldWrite, AlreadyClean, Refused, Failed };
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

struct ProcessReport {
    std::uint32_t pid = 0;
    std::string name;
    std::string path;
    int bitness = 32;
    bool canOpen = false;
    ProcessStatus status = ProcessStatus::Listed;
    std::string error;  // one line, for the statuses that stopped the work
    bool hasEntries = false;
    std::vector<EntryRecord> entries;
    bool scanned = false;
    std::vector<FindingRecord> findings;  // after the baseline; for unhook, those of the rescan
    std::vector<FindingRecord> details;   // thread details (IsThreadDetail), unless --verbosity was given
    std::size_t accepted = 0;             // findings the baseline hid
    std::vector<UnhookStep> unhook;
};

struct ToolFacts {
    std::string version;  // "0.9"
    std::string flavour;  // "x86_64" or "i686"
    std::string host;
    std::string time;  // UTC, ISO 8601
};

struct RunReport {
    std::string command;
    ToolFacts tool;
    std::vector<ProcessReport> processes;

    std::size_t FindingCount() const;
    std::size_t AcceptedCount() const;
};

// Moves the thread details (IsThreadDetail) from the findings to the details, in order.
void SetThreadDetailsApart(ProcessReport& process);

// A process record's own facts, before anything is listed or scanned.
ProcessReport StartProcessReport(const TProcess& process);

// The hex form of bytes in reports and tables: "E9 00 10 00 00".
std::string HexBytes(const std::vector<std::uint8_t>& bytes);

}  // namespace corvalent::cli
