#pragma once
// The short human form of a run: aligned tables, colours only when asked for
// (the caller knows whether standard output is a terminal).

#include <string>

#include "cli/report.h"

namespace corvalent::cli {

struct TextStyle {
    bool colour = false;
};

std::string ProcessListText(const RunReport& report, const TextStyle& style);
std::string EntriesText(const ProcessReport& process, const TextStyle& style);
// The process's findings (or its error), one row each.
std::string FindingsText(const ProcessReport& process, const TextStyle& style);
std::string UnhookText(const ProcessReport& process, bool dryRun, const TextStyle& style);
// "2 processes examined, 14 findings (3 accepted by the baseline), 1 could not be opened"
std::string SummaryText(const RunReport& report, const TextStyle& style);

}  // namespace corvalent::cli
