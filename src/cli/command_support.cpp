#include "cli/command_support.h"

#include <filesystem>
#include <sstream>

#include "cli/report_json.h"
#include "core/format.h"

namespace corvalent::cli {
namespace {

constexpr std::size_t kProgressWidth = 79;

// A UTF-8 path as the file system takes it: wide on Windows, bytes elsewhere.
std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

int Fail(Console& console, const std::string& message) {
    console.err << "corvalent-cli: " << message << '\n' << std::flush;
    return kExitError;
}

std::optional<std::string> ReadTextFile(const std::string& path) {
    std::ifstream file(PathOf(path), std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream file(PathOf(path), std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file.flush());
}

std::optional<Baseline> LoadBaseline(const CliRequest& request, Console& console, bool& ok) {
    ok = true;
    if (request.baselinePath.empty()) return std::nullopt;
    const auto text = ReadTextFile(request.baselinePath);
    std::string error = "cannot be read";
    std::optional<Baseline> baseline = text ? Baseline::Parse(*text, error) : std::nullopt;
    if (!baseline) {
        Fail(console, Format("baseline %s: %s", request.baselinePath, error));
        ok = false;
    }
    return baseline;
}

ReportOutputs::ReportOutputs(const CliRequest& request, Console& console)
    : request_(request), console_(console), stream_(nullptr) {
    if (request.ndjsonPath.empty()) return;
    if (request.ndjsonPath == "-") {
        stream_ = ReportStream(&console.out);
        return;
    }
    file_ = std::make_unique<std::ofstream>(PathOf(request.ndjsonPath), std::ios::binary | std::ios::trunc);
    if (!*file_) {
        Fail(console, Format("cannot write the report to %s", request.ndjsonPath));
        opened_ = false;
        return;
    }
    stream_ = ReportStream(file_.get());
}

bool ReportOutputs::Finish(const RunReport& report) {
    bool written = true;
    if (!request_.ndjsonPath.empty()) {
        stream_.Finish(report);
        if (!stream_.Good()) {
            Fail(console_, Format("cannot write the report to %s", request_.ndjsonPath));
            written = false;
        }
    }
    if (request_.jsonPath.empty()) return written;
    const std::string text = JsonText(ReportJson(report), 2) + "\n";
    if (request_.jsonPath == "-") {
        console_.out << text << std::flush;
        return written && console_.out.good();
    }
    if (WriteTextFile(request_.jsonPath, text)) return written;
    Fail(console_, Format("cannot write the report to %s", request_.jsonPath));
    return false;
}

ProgressLine::ProgressLine(const CliRequest& request, Console& console)
    : console_(console), shown_(console.errIsTerminal && !request.quiet) {}

ProgressLine::~ProgressLine() {
    if (drawn_) console_.err << '\r' << std::string(kProgressWidth, ' ') << '\r' << std::flush;
}

void ProgressLine::Show(std::size_t done, std::size_t total, const std::string& what) {
    if (!shown_) return;
    constexpr std::size_t kBar = 30;
    const std::size_t filled = total == 0 ? kBar : done * kBar / total;
    const std::string bar = std::string(filled, '#') + std::string(kBar - filled, '.');
    std::string line = Format("\r[%s] %d/%d %s", bar, done + 1, total, TerminalSafe(what));
    line.resize(kProgressWidth + 1, ' ');  // the carriage return and the width of the line
    console_.err << line << std::flush;
    drawn_ = true;
}

}  // namespace corvalent::cli
