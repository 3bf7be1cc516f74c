#pragma once
// How the window tells what a scan could not compare: one log line per gap,
// and the status line that ends a scan.

#include <cstdint>
#include <string>

#include "core/coverage.h"
#include "discovery/process.h"

namespace corvalent::views {

// "Not compared: kernel32.dll+0x1000 [0x2000 bytes]: guarded page (PAGE_GUARD)";
// a whole module or the process without the range.
std::string GapLine(const TCoverageGap& gap, const TProcess& scanned);

// "Done. 3 Hooks found." (or "Stopped. ..."), followed, when the scan left
// gaps, by the words that it was incomplete and where the gaps are listed.
std::string ScanStatusText(std::int32_t hooks, bool stopped, std::size_t gaps);

}  // namespace corvalent::views
