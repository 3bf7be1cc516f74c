#include "cli/baseline.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "cli/report_json.h"

namespace corvalent::cli {
namespace {

using Json = nlohmann::ordered_json;

bool SameName(std::string_view left, std::string_view right) { return UpperAscii(left) == UpperAscii(right); }

// "0x1A2B" or a JSON number.
std::optional<std::uint64_t> ReadNumber(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    std::string_view digits = text;
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
        base = 16;
    }
    std::uint64_t number = 0;
    const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
    if (failure != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return number;
}

std::optional<std::string> OptionalText(const Json& entry, const char* field) {
    const auto found = entry.find(field);
    if (found == entry.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw std::invalid_argument(std::string("\"") + field + "\" is not a text");
    return found->get<std::string>();
}

BaselineEntry ReadEntry(const Json& json) {
    if (!json.is_object()) throw std::invalid_argument("an accepted entry is not an object");
    BaselineEntry entry;
    const auto kind = KindFromId(OptionalText(json, "kind").value_or(""));
    if (!kind) throw std::invalid_argument("an accepted entry has no known \"kind\"");
    entry.kind = *kind;
    const auto module = OptionalText(json, "module");
    if (!module) throw std::invalid_argument("an accepted entry has no \"module\"");
    entry.module = *module;
    const auto rva = json.contains("rva") ? ReadNumber(json["rva"]) : std::nullopt;
    if (!rva) throw std::invalid_argument("an accepted entry has no \"rva\" (a number or \"0x\" text)");
    entry.rva = *rva;
    entry.process = OptionalText(json, "process");
    entry.destinationModule = OptionalText(json, "destination_module");
    entry.destinationExport = OptionalText(json, "destination_export");
    entry.comment = OptionalText(json, "comment").value_or("");
    return entry;
}

}  // namespace

bool BaselineEntry::Accepts(const FindingRecord& finding, std::string_view processName) const {
    if (finding.kind != kind || finding.rva != rva || !SameName(finding.module, module)) return false;
    if (process && !SameName(*process, processName)) return false;
    if (destinationModule && !SameName(*destinationModule, finding.destinationModule)) return false;
    return !destinationExport || *destinationExport == finding.destinationExport;
}

std::optional<Baseline> Baseline::Parse(std::string_view text, std::string& error) {
    try {
        const Json json = Json::parse(text);
        const auto accepted = json.find("accepted");
        if (!json.is_object() || accepted == json.end() || !accepted->is_array())
            throw std::invalid_argument("no \"accepted\" list");
        Baseline baseline;
        for (const Json& entry : *accepted) baseline.entries.push_back(ReadEntry(entry));
        return baseline;
    } catch (const std::exception& failure) {
        error = failure.what();
        return std::nullopt;
    }
}

bool Baseline::Accepts(const FindingRecord& finding, std::string_view processName) const {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const BaselineEntry& entry) { return entry.Accepts(finding, processName); });
}

void Baseline::Apply(ProcessReport& process) const {
    const auto kept = std::remove_if(process.findings.begin(), process.findings.end(),
                                     [&](const FindingRecord& finding) { return Accepts(finding, process.name); });
    process.accepted += static_cast<std::size_t>(process.findings.end() - kept);
    process.findings.erase(kept, process.findings.end());
}

void Baseline::Apply(RunReport& report) const {
    for (ProcessReport& process : report.processes) Apply(process);
}

std::string BaselineText(const RunReport& report) {
    Json accepted = Json::array();
    for (const ProcessReport& process : report.processes) {
        for (const FindingRecord& finding : process.findings) {
            accepted.push_back({{"process", process.name},
                                {"kind", KindId(finding.kind)},
                                {"module", finding.module},
                                {"rva", HexNumber(finding.rva)},
                                {"destination_module", finding.destinationModule},
                                {"destination_export", finding.destinationExport},
                                {"comment", finding.type + " at " + finding.function}});
        }
    }
    Json json;
    json["schema_version"] = kReportSchemaVersion;
    json["comment"] = "Findings accepted as known. Remove \"process\" or the destination fields of an entry to "
                      "accept it in any process or whatever it leads to.";
    json["accepted"] = accepted;
    return json.dump(2) + "\n";
}

}  // namespace corvalent::cli
