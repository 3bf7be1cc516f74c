#include "cli/text_output.h"

#include <algorithm>
#include <vector>

#include "cli/report_json.h"
#include "core/format.h"
#include "core/text.h"

namespace corvalent::cli {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kReset = "\x1b[0m";

std::string Paint(const TextStyle& style, std::string_view colour, std::string_view text) {
    if (!style.colour) return std::string(text);
    return std::string(colour) + std::string(text) + std::string(kReset);
}

using Row = std::vector<std::string>;

// Columns padded to their widest text, two blanks apart, the last one unpadded;
// the header row in bold.
std::string Table(const Row& header, const std::vector<Row>& rows, const TextStyle& style) {
    std::vector<std::size_t> widths(header.size(), 0);
    auto measure = [&](const Row& row) {
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    };
    measure(header);
    for (const Row& row : rows) measure(row);
    auto line = [&](const Row& row) {
        std::string text = "  ";
        for (std::size_t c = 0; c < row.size(); ++c)
            text += c + 1 < row.size() ? PadRight(row[c], widths[c]) + "  " : row[c];
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text + "\n";
    };
    std::string text = Paint(style, kBold, line(header));
    for (const Row& row : rows) text += line(row);
    return text;
}

std::string Heading(const ProcessReport& process, const TextStyle& style) {
    return Paint(style, kBold, Format("[%d] %s", process.pid, process.name)) + Format(" (%d-bit)", process.bitness);
}

// Where a finding leads, in one cell.
std::string LeadsTo(const FindingRecord& f) {
    if (f.destination != 0) {
        std::string text = f.destinationText;
        if (!f.relays.empty()) text += Format(" (through %d relay%s)", f.relays.size(), f.relays.size() == 1 ? "" : "s");
        return text;
    }
    if (!f.newText.empty()) return std::string(Trim(f.newText));
    return std::string(Trim(f.info));
}

}  // namespace

std::string ProcessListText(const RunReport& report, const TextStyle& style) {
    std::vector<Row> rows;
    for (const ProcessReport& p : report.processes)
        rows.push_back({std::to_string(p.pid), Format("%d", p.bitness), p.canOpen ? "yes" : "no", p.name});
    return Table({"PID", "BITS", "OPEN", "NAME"}, rows, style);
}

std::string EntriesText(const ProcessReport& process, const TextStyle& style) {
    std::string text = Heading(process, style) + Format(": %d entries\n", process.entries.size());
    const bool wide = process.bitness == 64;
    std::vector<Row> rows;
    for (const EntryRecord& e : process.entries)
        rows.push_back({std::string(EntryKindText(e.kind)), Format(AddressFormat("%.8x", wide), e.base),
                        HexNumber(e.size), e.name, e.path});
    return text + Table({"KIND", "BASE", "SIZE", "NAME", "PATH"}, rows, style);
}

std::string FindingsText(const ProcessReport& process, const TextStyle& style) {
    std::string text = Heading(process, style);
    if (!process.error.empty()) return text + ": " + Paint(style, kRed, process.error) + "\n";
    const std::size_t details = process.details.size();
    const std::string detailsNote =
        details == 0 ? std::string()
                     : Format("; %d thread%s in code a runtime compiled, listed with --verbosity 3", details,
                              details == 1 ? "" : "s");
    if (process.findings.empty()) {
        text += ": " + Paint(style, kGreen, "no findings");
        if (process.accepted > 0) text += Format(" (%d accepted by the baseline)", process.accepted);
        return text + detailsNote + "\n";
    }
    text += ": " + Paint(style, kRed, Format("%d finding%s", process.findings.size(), process.findings.size() == 1 ? "" : "s"));
    if (process.accepted > 0) text += Format(" (%d more accepted by the baseline)", process.accepted);
    text += detailsNote + "\n";
    std::vector<Row> rows;
    for (const FindingRecord& f : process.findings) rows.push_back({f.id, std::string(Trim(f.type)), f.function, LeadsTo(f)});
    return text + Table({"ID", "TYPE", "FUNCTION", "LEADS TO"}, rows, style);
}

std::string UnhookText(const ProcessReport& process, bool dryRun, const TextStyle& style) {
    std::string text = Heading(process, style) + (dryRun ? ": what undoing would write\n" : ": undone\n");
    const bool wide = process.bitness == 64;
    std::vector<Row> rows;
    for (const UnhookStep& s : process.unhook) {
        std::string what = s.note;
        if (!s.after.empty()) what = HexBytes(s.before) + " -> " + HexBytes(s.after);
        if (!s.note.empty() && !s.after.empty()) what += " (" + s.note + ")";
        rows.push_back({s.id, std::string(ActionId(s.action)), s.type, s.function,
                        s.address != 0 ? Format(AddressFormat("%.8x", wide), s.address) : std::string(), what});
    }
    return text + Table({"ID", "ACTION", "TYPE", "FUNCTION", "ADDRESS", "BYTES"}, rows, style);
}

std::string SummaryText(const RunReport& report, const TextStyle& style) {
    std::size_t examined = 0;
    std::size_t failed = 0;
    for (const ProcessReport& p : report.processes) {
        if (p.status == ProcessStatus::Examined) ++examined;
        if (!p.error.empty()) ++failed;
    }
    const std::size_t findings = report.FindingCount();
    std::string text = Format("%d process%s examined, ", examined, examined == 1 ? "" : "es");
    text += Paint(style, findings == 0 ? kGreen : kRed, Format("%d finding%s", findings, findings == 1 ? "" : "s"));
    if (report.AcceptedCount() > 0) text += Format(" (%d accepted by the baseline)", report.AcceptedCount());
    if (failed > 0) text += Format(", %d could not be examined", failed);
    return text + "\n";
}

}  // namespace corvalent::cli
