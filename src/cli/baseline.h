#pragma once
// Findings and coverage gaps a user has accepted, kept in a JSON file that
// can be edited by hand. A finding is matched by what survives a reboot and
// ASLR: its kind, its engine caption, the file name of its module, its RVA
// there, where it leads (module and export) and, for a hardware breakpoint,
// the register, condition and length; never by an absolute address. A gap
// is matched by its module's file name and its reason.
//
// The file fails safe: an unknown key, an unknown schema version, an entry
// without a module or a breakpoint entry without its register is an error,
// not a wider acceptance.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/finding_record.h"
#include "cli/report.h"

namespace corvalent::cli {

// 2 added "type", the breakpoint keys and "accepted_gaps"; files of version 1 are still read.
inline constexpr int kBaselineSchemaVersion = 2;

struct BaselineEntry {
    std::optional<std::string> process;  // absent: any process
    THookKind kind = hkPatch;
    std::string module;  // never empty
    std::uint64_t rva = 0;
    std::optional<std::string> type;  // absent: any caption
    std::optional<std::string> destinationModule;  // absent: any destination
    std::optional<std::string> destinationExport;
    std::optional<BreakpointSlot> breakpoint;  // hardware breakpoints only, and always
    std::string comment;

    bool Accepts(const FindingRecord& finding, std::string_view processName) const;
};

struct AcceptedGap {
    std::optional<std::string> process;  // absent: any process
    std::optional<std::string> module;   // absent: a gap of the process as a whole (needs `process`)
    TGapReason reason = grReadFailed;
    std::string comment;

    bool Accepts(const GapRecord& gap, std::string_view processName) const;
};

class Baseline {
public:
    // The entries of a baseline file's text; nothing, with the reason in
    // `error` (one line), when it is not one.
    static std::optional<Baseline> Parse(std::string_view text, std::string& error);

    bool Accepts(const FindingRecord& finding, std::string_view processName) const;
    bool Accepts(const GapRecord& gap, std::string_view processName) const;

    // Removes the accepted findings and gaps of the process (of every
    // process), counting them there.
    void Apply(ProcessReport& process) const;
    void Apply(RunReport& report) const;

    // Adds entries that accept every finding and gap of the process, but for
    // findings outside every module (a baseline cannot name where they lie)
    // and a stopped scan.
    void AcceptAll(const ProcessReport& process);
    // The file's text.
    std::string Text() const;

    std::vector<BaselineEntry> entries;
    std::vector<AcceptedGap> gaps;
};

// The text of a baseline file accepting every finding and gap of the report.
std::string BaselineText(const RunReport& report);

}  // namespace corvalent::cli
