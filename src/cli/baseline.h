#pragma once
// Findings a user has accepted, kept in a JSON file that can be edited by
// hand. A finding is matched by what survives a reboot and ASLR: its kind,
// the file name of its module, its RVA there, and where it leads (module
// and export); never by an absolute address.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/finding_record.h"
#include "cli/report.h"

namespace corvalent::cli {

struct BaselineEntry {
    std::optional<std::string> process;  // absent: any process
    THookKind kind = hkPatch;
    std::string module;
    std::uint64_t rva = 0;
    std::optional<std::string> destinationModule;  // absent: any destination
    std::optional<std::string> destinationExport;
    std::string comment;

    bool Accepts(const FindingRecord& finding, std::string_view processName) const;
};

class Baseline {
public:
    // The entries of a baseline file's text; nothing, with the reason in
    // `error`, when it is not one.
    static std::optional<Baseline> Parse(std::string_view text, std::string& error);

    bool Accepts(const FindingRecord& finding, std::string_view processName) const;

    // Removes the accepted findings of the process (of every process), counting them there.
    void Apply(ProcessReport& process) const;
    void Apply(RunReport& report) const;

    std::vector<BaselineEntry> entries;
};

// The text of a baseline file accepting every finding of the report.
std::string BaselineText(const RunReport& report);

}  // namespace corvalent::cli
