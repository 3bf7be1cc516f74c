#pragma once
// The machine-readable report of a run (docs/report-schema.md), whole or as
// the lines of a stream. Addresses, RVAs and values are hex strings: JSON
// numbers lose 64-bit precision in many readers.

#include <string>

#include <nlohmann/json.hpp>

#include "cli/report.h"

namespace corvalent::cli {

inline constexpr int kReportSchemaVersion = 2;

// The whole report of a finished run.
nlohmann::ordered_json ReportJson(const RunReport& report);

// Its parts, as the stream writes them one per line: the run's own facts
// (schema version, tool, host, time, command, options), one process, the counts.
nlohmann::ordered_json RunJson(const RunReport& report);
nlohmann::ordered_json ProcessJson(const ProcessReport& process);
nlohmann::ordered_json SummaryJson(const RunReport& report);

// The text of a JSON value; a text that is not UTF-8 despite every record's
// care is written with U+FFFD rather than lose the report. `indent` < 0: one line.
std::string JsonText(const nlohmann::ordered_json& json, int indent);

// "0x7FF6A0001000"
std::string HexNumber(std::uint64_t value);

}  // namespace corvalent::cli
