#pragma once
// One finding of a scan as the console program reports it: every value a
// report, a table or a baseline needs, with the names of the functions and
// modules involved already resolved in the scanned process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hook.h"
#include "discovery/process.h"
#include "engine/hardware_breakpoints.h"

namespace corvalent::cli {

struct FindingRecord {
    std::string id;  // stable across scans, reboots and ASLR; unique within one process
    THookKind kind = hkPatch;
    std::string type;  // the engine's caption, e.g. "Inline - Detour [5 Bytes]"
    // The entry holding the hooked object: its file name for modules, mapped
    // files and hidden images, the kind of region otherwise; empty when none.
    std::string module;
    std::string modulePath;
    std::uint64_t rva = 0;  // offset of the hooked object in that entry
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::string function;  // "kernel32.dll->CreateFileA+0x5"
    // The technique the finding is known as, its MITRE ATT&CK id and what it
    // does; empty when the engine's table knows none (the id also where ATT&CK names none).
    std::string technique;
    std::string mitre;
    std::string techniqueExplanation;
    std::string originalText;
    std::string newText;
    std::string info;
    std::string object;
    std::vector<std::uint8_t> oldBytes;  // what undoing writes back
    std::vector<std::uint8_t> newBytes;  // what the scan found there
    std::optional<std::uint64_t> oldValue;
    std::optional<std::uint64_t> newValue;
    std::uint64_t destination = 0;  // 0: none known
    std::string destinationModule;  // as `module`
    std::string destinationExport;  // "CreateFileA" or "CreateFileA+0x10"; empty when none precedes it
    std::string destinationText;    // "kernel32.dll->CreateFileA", or the address
    std::vector<std::uint64_t> relays;
    std::optional<std::uint32_t> thread;       // hardware breakpoints and threads
    std::optional<BreakpointSlot> breakpoint;  // hardware breakpoints: the register and what it watches
    std::optional<std::uint64_t> start;        // threads: where the thread started
    std::vector<std::string> frames;           // threads: the call stack, innermost first, as "module->Export+0x1F"
    int level = 0;
    bool undoable = false;  // the engine can write its clean state back
    int bitness = 32;  // the layer it belongs to: the code of its module, else the process's program (thread contexts, regions)
    const THook* source = nullptr;  // the engine's record, while the scan's data live
};

// Short identifier of a kind in reports and baselines: "patch", "iat", ...
std::string_view KindId(THookKind kind);
std::optional<THookKind> KindFromId(std::string_view id);

// "Dr0"; "execute", "write", "io", "read-write": the words of reports and baselines.
std::string RegisterName(const BreakpointSlot& slot);
std::string_view ConditionId(BreakpointSlot::Condition condition);
std::optional<BreakpointSlot::Condition> ConditionFromId(std::string_view id);

// The findings of the process's last scan that a verbosity of `verbosity`
// shows (patches of modules marked for a huge patch are never shown), in
// list order. Every text is valid UTF-8, whatever the target's names hold.
// Ids are unique within the process: findings sharing a key (or whose keys
// share a checksum) get "-2", "-3", ... in list order.
std::vector<FindingRecord> DescribeFindings(const TProcess& process, int verbosity);

// A thread that will return into code a runtime of the process compiled (a
// thread finding above level 0): what the window's default view leaves out.
// Unless --verbosity is given, the console lists such findings apart, as
// details that no count, table or exit code takes in.
bool IsThreadDetail(const FindingRecord& finding);

// The entry's name as it survives a reboot: the file name for modules,
// mapped files and hidden images; "<executable region>" and the like for
// regions, whose names carry their address.
std::string StableEntryName(const TModule& entry);

// What identifies a finding across scans: kind, entry, RVA and destination;
// for a hardware breakpoint also its register, condition and length.
std::string FindingKey(const FindingRecord& finding);

// Whether two ids name the same finding: ids compare without regard to case.
bool SameId(std::string_view left, std::string_view right);

}  // namespace corvalent::cli
