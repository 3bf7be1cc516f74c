#pragma once
// The machine-readable report of a run (docs/report-schema.md). Addresses,
// RVAs and values are hex strings: JSON numbers lose 64-bit precision in
// many readers.

#include <nlohmann/json.hpp>

#include "cli/report.h"

namespace corvalent::cli {

inline constexpr int kReportSchemaVersion = 1;

nlohmann::ordered_json ReportJson(const RunReport& report);

// "0x7FF6A0001000"
std::string HexNumber(std::uint64_t value);

}  // namespace corvalent::cli
