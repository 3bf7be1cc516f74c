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

std::string BitnessText(const ProcessReport& process) {
    return process.bitness ? Format("%d-bit", *process.bitness) : std::string("bitness unknown");
}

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
            text += c + 1 < row.size() ? PadRight(TerminalSafe(row[c]), widths[c]) + "  " : TerminalSafe(row[c]);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text + "\n";
    };
    std::string text = Paint(style, kBold, line(header));
    for (const Row& row : rows) text += line(row);
    return text;
}

std::string Heading(const ProcessReport& process, const TextStyle& style) {
    return Paint(style, kBold, Format("[%d] %s", process.pid, TerminalSafe(process.name))) + " (" + BitnessText(process) + ")";
}

// "  incomplete: 3 gaps, see --json" under a process the scan did not wholly compare.
std::string CoverageLine(const ProcessReport& process, const TextStyle& style) {
    if (process.coverage.empty()) return {};
    const std::size_t gaps = process.coverage.size();
    return "  " + Paint(style, kRed, Format("incomplete: %d gap%s, see --json", gaps, gaps == 1 ? "" : "s")) + "\n";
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

// The ATT&CK id keeps the column narrow ("T1562.001"); the label stands
// where ATT&CK names none. The report carries both and the explanation.
std::string TechniqueCell(const FindingRecord& f) { return f.mitre.empty() ? f.technique : f.mitre; }

bool AnyTechnique(const ProcessReport& process) {
    return std::any_of(process.findings.begin(), process.findings.end(),
                       [](const FindingRecord& f) { return !f.technique.empty(); });
}

}  // namespace

std::string TerminalSafe(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        safe += byte < 0x20 || byte == 0x7F ? '?' : c;
    }
    return safe;
}

std::string ProcessListText(const RunReport& report, const TextStyle& style) {
    std::vector<Row> rows;
    for (const ProcessReport& p : report.processes)
        rows.push_back({std::to_string(p.pid), p.bitness ? Format("%d", *p.bitness) : std::string("?"),
                        p.canOpen ? "yes" : "no", p.name});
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
    if (!process.scanned) {
        const std::string why = process.status == ProcessStatus::Excluded ? "excluded (--exclude)" : process.error;
        return text + ": " + Paint(style, kRed, TerminalSafe(why)) + "\n";
    }
    const std::size_t accepted = process.accepted + process.acceptedByExclusion;
    const std::size_t details = process.details.size();
    const std::string detailsNote =
        details == 0 ? std::string()
                     : Format("; %d thread%s in code a runtime compiled, listed with --verbosity 3", details,
                              details == 1 ? "" : "s");
    if (!process.error.empty()) text += ": " + Paint(style, kRed, TerminalSafe(process.error));
    if (process.findings.empty()) {
        text += ": " + Paint(style, kGreen, "no findings");
        if (accepted > 0) text += Format(" (%d accepted)", accepted);
        return text + detailsNote + "\n" + CoverageLine(process, style);
    }
    text += ": " + Paint(style, kRed, Format("%d finding%s", process.findings.size(), process.findings.size() == 1 ? "" : "s"));
    if (accepted > 0) text += Format(" (%d more accepted)", accepted);
    text += detailsNote + "\n" + CoverageLine(process, style);
    // The technique column only where a finding has one.
    const bool techniques = AnyTechnique(process);
    Row header = {"ID", "TYPE", "FUNCTION", "LEADS TO"};
    if (techniques) header.insert(header.begin() + 2, "TECHNIQUE");
    std::vector<Row> rows;
    for (const FindingRecord& f : process.findings) {
        Row row = {f.id, std::string(Trim(f.type)), f.function, LeadsTo(f)};
        if (techniques) row.insert(row.begin() + 2, TechniqueCell(f));
        rows.push_back(std::move(row));
    }
    return text + Table(header, rows, style);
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

std::string DumpText(const ProcessReport& process, const std::string& folder, const TextStyle& style) {
    std::string text = Heading(process, style);
    if (process.dumps.empty()) return text + ": " + Paint(style, kGreen, "nothing to dump (no findings)") + "\n";
    const std::size_t written = static_cast<std::size_t>(
        std::count_if(process.dumps.begin(), process.dumps.end(), [](const DumpRecord& d) { return d.error.empty(); }));
    text += Format(": %d of %d entr%s written to %s\n", written, process.dumps.size(),
                   process.dumps.size() == 1 ? "y" : "ies", TerminalSafe(folder));
    const bool wide = process.bitness == 64;
    std::vector<Row> rows;
    std::string notes;
    for (const DumpRecord& d : process.dumps) {
        const std::string base = Format(AddressFormat("%.8x", wide), d.base);
        if (!d.error.empty()) rows.push_back({d.entry, base, "", Paint(style, kRed, "not written")});
        for (const DumpedFile& file : d.files) {
            const auto separator = file.path.find_last_of("\\/");
            rows.push_back({d.entry, base, HexNumber(file.size),
                            separator == std::string::npos ? file.path : file.path.substr(separator + 1)});
        }
        for (const std::string& note : d.notes) notes += "  " + TerminalSafe(d.entry) + ": " + TerminalSafe(note) + "\n";
    }
    return text + Table({"ENTRY", "BASE", "SIZE", "FILE"}, rows, style) + notes;
}

std::string SummaryText(const RunReport& report, const TextStyle& style) {
    const RunSummary s = Summarize(report);
    const std::size_t accepted = s.acceptedByBaseline + s.acceptedByExclusion;
    std::string text = Format("%d process%s examined, ", s.examined, s.examined == 1 ? "" : "es");
    text += Paint(style, s.findings == 0 ? kGreen : kRed, Format("%d finding%s", s.findings, s.findings == 1 ? "" : "s"));
    if (accepted > 0) text += Format(" (%d accepted)", accepted);
    if (s.incomplete > 0) text += Format(", %d incomplete", s.incomplete);
    if (s.notExamined > 0) text += Format(", %d not examined", s.notExamined);
    if (s.excluded > 0) text += Format(", %d excluded", s.excluded);
    return text + "\n";
}

}  // namespace corvalent::cli
