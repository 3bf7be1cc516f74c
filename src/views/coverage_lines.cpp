#include "views/coverage_lines.h"

#include "core/format.h"
#include "discovery/module.h"

namespace corvalent::views {

std::string GapLine(const TCoverageGap& gap, const TProcess& scanned) {
    std::string where = gap.Module != nullptr ? gap.Module->Name : Format("[%d] %s", scanned.Pid, scanned.Name);
    if (gap.Module != nullptr && gap.Size != 0) where += Format("+0x%x [0x%x bytes]", gap.Rva, gap.Size);
    std::string line = "Not compared: " + where + ": " + std::string(GapReasonText(gap.Reason));
    if (gap.Count != 0) line += Format(" (%d)", gap.Count);
    return line;
}

std::string ScanStatusText(std::int32_t hooks, bool stopped, std::size_t gaps) {
    std::string text = Format(stopped ? "Stopped. %d Hooks found." : "Done. %d Hooks found.", hooks);
    if (gaps != 0)
        text += Format(gaps == 1 ? " Incomplete: %d part was not compared (see the Log page)."
                                 : " Incomplete: %d parts were not compared (see the Log page).",
                       gaps);
    return text;
}

}  // namespace corvalent::views
