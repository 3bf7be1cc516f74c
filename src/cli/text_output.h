#pragma once
// The short human form of a run: aligned tables, colours only when asked for
// (the caller knows whether standard output is a terminal).

#include <string>
#include <string_view>

#include "cli/report.h"

namespace corvalent::cli {

struct TextStyle {
    bool colour = false;
};

// The text as a terminal may show it: a name the target chose carries no
// control character to the screen (it could move the cursor or recolour).
std::string TerminalSafe(std::string_view text);

std::string ProcessListText(const RunReport& report, const TextStyle& style);
std::string EntriesText(const ProcessReport& process, const TextStyle& style);
// The process's findings (or its error), one row each.
std::string FindingsText(const ProcessReport& process, const TextStyle& style);
std::string UnhookText(const ProcessReport& process, bool dryRun, const TextStyle& style);
// The files the dump command wrote into the folder, an entry's notes under them.
std::string DumpText(const ProcessReport& process, const std::string& folder, const TextStyle& style);
// "12 processes examined, 14 findings (3 accepted), 2 incomplete, 1 not examined, 1 excluded"
std::string SummaryText(const RunReport& report, const TextStyle& style);

}  // namespace corvalent::cli
