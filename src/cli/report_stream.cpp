#include "cli/report_stream.h"

#include "cli/report_json.h"

namespace corvalent::cli {
namespace {

using Json = nlohmann::ordered_json;

// The line's type first, so that a reader can dispatch on the start of a line.
Json Typed(std::string_view type, const Json& body) {
    Json line;
    line["type"] = type;
    for (const auto& [key, value] : body.items()) line[key] = value;
    return line;
}

}  // namespace

void ReportStream::Start(const RunReport& report) {
    if (out_ != nullptr) *out_ << JsonText(Typed(report.command, RunJson(report)), -1) << '\n' << std::flush;
}

void ReportStream::Process(const ProcessReport& process) {
    if (out_ != nullptr) *out_ << JsonText(Typed("process", ProcessJson(process)), -1) << '\n' << std::flush;
}

void ReportStream::Finish(const RunReport& report) {
    if (out_ != nullptr) *out_ << JsonText(Typed("summary", SummaryJson(report)), -1) << '\n' << std::flush;
}

}  // namespace corvalent::cli
