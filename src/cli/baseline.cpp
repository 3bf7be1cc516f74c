#include "cli/baseline.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "cli/report_json.h"
#include "core/format.h"
#include "core/text.h"

namespace corvalent::cli {
namespace {

using Json = nlohmann::ordered_json;

bool SameName(std::string_view left, std::string_view right) { return UpperAscii(left) == UpperAscii(right); }

[[noreturn]] void Refuse(const std::string& where, const std::string& why) {
    throw std::invalid_argument(where.empty() ? why : where + ": " + why);
}

// Every key of the object must be one the file format knows.
void OnlyKnownKeys(const Json& object, std::initializer_list<std::string_view> known, const std::string& where) {
    for (const auto& [key, value] : object.items())
        if (std::find(known.begin(), known.end(), key) == known.end()) Refuse(where, "unknown key \"" + key + "\"");
}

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

// The number in the field; nothing when it is absent or not a number.
std::optional<std::uint64_t> NumberField(const Json& entry, const char* field) {
    const auto found = entry.find(field);
    if (found == entry.end()) return std::nullopt;
    return ReadNumber(*found);
}

std::optional<std::string> OptionalText(const Json& entry, const char* field, const std::string& where) {
    const auto found = entry.find(field);
    if (found == entry.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) Refuse(where, std::string("\"") + field + "\" is not a text");
    return found->get<std::string>();
}

std::string ModuleOf(const Json& json, const std::string& where) {
    const auto module = OptionalText(json, "module", where);
    if (!module) Refuse(where, "no \"module\"");
    if (Trim(*module).empty()) Refuse(where, "an empty \"module\" would accept findings outside every module");
    return *module;
}

BreakpointSlot BreakpointOf(const Json& json, const std::string& where) {
    const auto reg = OptionalText(json, "register", where);
    const auto access = OptionalText(json, "access", where);
    const auto length = NumberField(json, "length");
    if (!reg || !access || !length)
        Refuse(where, "a hardware breakpoint needs \"register\" (Dr0 to Dr3), \"access\" and \"length\"");
    BreakpointSlot slot;
    const std::string upper = UpperAscii(*reg);
    if (upper.size() != 3 || !upper.starts_with("DR") || upper[2] < '0' || upper[2] > '3')
        Refuse(where, "\"register\" is not Dr0 to Dr3");
    slot.Register = static_cast<unsigned>(upper[2] - '0');
    const auto condition = ConditionFromId(*access);
    if (!condition) Refuse(where, "\"access\" is not execute, write, io or read-write");
    slot.When = *condition;
    if (*length != 1 && *length != 2 && *length != 4 && *length != 8) Refuse(where, "\"length\" is not 1, 2, 4 or 8");
    slot.Length = static_cast<unsigned>(*length);
    return slot;
}

BaselineEntry ReadEntry(const Json& json, const std::string& where) {
    if (!json.is_object()) Refuse(where, "not an object");
    OnlyKnownKeys(json,
                  {"process", "kind", "module", "rva", "type", "destination_module", "destination_export", "register",
                   "access", "length", "comment"},
                  where);
    BaselineEntry entry;
    const auto kind = KindFromId(OptionalText(json, "kind", where).value_or(""));
    if (!kind) Refuse(where, "no known \"kind\"");
    entry.kind = *kind;
    entry.module = ModuleOf(json, where);
    const auto rva = NumberField(json, "rva");
    if (!rva) Refuse(where, "no \"rva\" (a number or \"0x\" text)");
    entry.rva = *rva;
    entry.process = OptionalText(json, "process", where);
    entry.type = OptionalText(json, "type", where);
    entry.destinationModule = OptionalText(json, "destination_module", where);
    entry.destinationExport = OptionalText(json, "destination_export", where);
    const bool breakpointKeys = json.contains("register") || json.contains("access") || json.contains("length");
    if (entry.kind == hkHardwareBreakpoint) {
        entry.breakpoint = BreakpointOf(json, where);
    } else if (breakpointKeys) {
        Refuse(where, "\"register\", \"access\" and \"length\" belong to hardware breakpoints only");
    }
    entry.comment = OptionalText(json, "comment", where).value_or("");
    return entry;
}

AcceptedGap ReadGap(const Json& json, const std::string& where) {
    if (!json.is_object()) Refuse(where, "not an object");
    OnlyKnownKeys(json, {"process", "module", "reason", "comment"}, where);
    AcceptedGap gap;
    const auto reason = GapReasonFromId(OptionalText(json, "reason", where).value_or(""));
    if (!reason) Refuse(where, "no known \"reason\"");
    if (*reason == grStopped) Refuse(where, "a stopped scan is never a known state");
    gap.reason = *reason;
    gap.process = OptionalText(json, "process", where);
    if (!json.contains("module")) Refuse(where, "no \"module\" (a file name, or null for the process as a whole)");
    if (!json["module"].is_null()) gap.module = ModuleOf(json, where);
    if (!gap.module && !gap.process) Refuse(where, "a gap of the process as a whole needs its \"process\"");
    gap.comment = OptionalText(json, "comment", where).value_or("");
    return gap;
}

Json EntryJson(const BaselineEntry& e) {
    Json json;
    if (e.process) json["process"] = *e.process;
    json["kind"] = KindId(e.kind);
    if (e.type) json["type"] = *e.type;
    json["module"] = e.module;
    json["rva"] = HexNumber(e.rva);
    if (e.destinationModule) json["destination_module"] = *e.destinationModule;
    if (e.destinationExport) json["destination_export"] = *e.destinationExport;
    if (e.breakpoint) {
        json["register"] = RegisterName(*e.breakpoint);
        json["access"] = ConditionId(e.breakpoint->When);
        json["length"] = e.breakpoint->Length;
    }
    json["comment"] = e.comment;
    return json;
}

Json GapEntryJson(const AcceptedGap& g) {
    Json json;
    if (g.process) json["process"] = *g.process;
    json["module"] = g.module ? Json(*g.module) : Json(nullptr);
    json["reason"] = GapReasonId(g.reason);
    json["comment"] = g.comment;
    return json;
}

template <typename Item, typename Accepted>
std::size_t RemoveAccepted(std::vector<Item>& items, const Accepted& accepts) {
    const auto kept = std::remove_if(items.begin(), items.end(), accepts);
    const auto removed = static_cast<std::size_t>(items.end() - kept);
    items.erase(kept, items.end());
    return removed;
}

}  // namespace

bool BaselineEntry::Accepts(const FindingRecord& finding, std::string_view processName) const {
    if (finding.kind != kind || finding.rva != rva || module.empty() || !SameName(finding.module, module)) return false;
    if (process && !SameName(*process, processName)) return false;
    if (type && Trim(*type) != Trim(finding.type)) return false;
    if (destinationModule && !SameName(*destinationModule, finding.destinationModule)) return false;
    if (destinationExport && *destinationExport != finding.destinationExport) return false;
    if (kind != hkHardwareBreakpoint) return true;
    return breakpoint && finding.breakpoint && breakpoint->Register == finding.breakpoint->Register &&
           breakpoint->When == finding.breakpoint->When && breakpoint->Length == finding.breakpoint->Length;
}

bool AcceptedGap::Accepts(const GapRecord& gap, std::string_view processName) const {
    if (gap.reason != reason || gap.reason == grStopped) return false;
    if (process && !SameName(*process, processName)) return false;
    if (module.has_value() != gap.module.has_value()) return false;
    return !module || SameName(*module, *gap.module);
}

std::optional<Baseline> Baseline::Parse(std::string_view text, std::string& error) {
    try {
        const Json json = Json::parse(text);
        if (!json.is_object()) Refuse("", "not a JSON object");
        OnlyKnownKeys(json, {"schema_version", "comment", "accepted", "accepted_gaps"}, "");
        const auto version = json.find("schema_version");
        if (version == json.end()) Refuse("", "no \"schema_version\"");
        if (!version->is_number_integer() || version->get<int>() < 1 || version->get<int>() > kBaselineSchemaVersion)
            Refuse("", Format("\"schema_version\" %s is not one this program reads (1 to %d)", version->dump(),
                              kBaselineSchemaVersion));
        const auto accepted = json.find("accepted");
        if (accepted == json.end() || !accepted->is_array()) Refuse("", "no \"accepted\" list");
        Baseline baseline;
        for (std::size_t k = 0; k < accepted->size(); ++k)
            baseline.entries.push_back(ReadEntry((*accepted)[k], Format("accepted entry %d", k + 1)));
        if (const auto gaps = json.find("accepted_gaps"); gaps != json.end()) {
            if (!gaps->is_array()) Refuse("", "\"accepted_gaps\" is not a list");
            for (std::size_t k = 0; k < gaps->size(); ++k)
                baseline.gaps.push_back(ReadGap((*gaps)[k], Format("accepted gap %d", k + 1)));
        }
        return baseline;
    } catch (const std::exception& failure) {
        error = failure.what();
        std::replace(error.begin(), error.end(), '\n', ' ');
        return std::nullopt;
    }
}

bool Baseline::Accepts(const FindingRecord& finding, std::string_view processName) const {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const BaselineEntry& entry) { return entry.Accepts(finding, processName); });
}

bool Baseline::Accepts(const GapRecord& gap, std::string_view processName) const {
    return std::any_of(gaps.begin(), gaps.end(), [&](const AcceptedGap& entry) { return entry.Accepts(gap, processName); });
}

void Baseline::Apply(ProcessReport& process) const {
    process.accepted += RemoveAccepted(process.findings, [&](const FindingRecord& f) { return Accepts(f, process.name); });
    process.acceptedGaps += RemoveAccepted(process.coverage, [&](const GapRecord& g) { return Accepts(g, process.name); });
}

void Baseline::Apply(RunReport& report) const {
    for (ProcessReport& process : report.processes) Apply(process);
}

void Baseline::AcceptAll(const ProcessReport& process) {
    for (const FindingRecord& f : process.findings) {
        if (f.module.empty()) continue;
        entries.push_back({process.name, f.kind, f.module, f.rva, std::string(Trim(f.type)), f.destinationModule,
                           f.destinationExport, f.breakpoint, std::string(Trim(f.type)) + " at " + f.function});
    }
    for (const GapRecord& g : process.coverage) {
        if (g.reason == grStopped) continue;
        AcceptedGap gap{process.name, g.module, g.reason, std::string(GapReasonText(g.reason))};
        const bool known = std::any_of(gaps.begin(), gaps.end(), [&](const AcceptedGap& other) {
            return other.process == gap.process && other.module == gap.module && other.reason == gap.reason;
        });
        if (!known) gaps.push_back(std::move(gap));
    }
}

std::string Baseline::Text() const {
    Json accepted = Json::array();
    for (const BaselineEntry& entry : entries) accepted.push_back(EntryJson(entry));
    Json acceptedGaps = Json::array();
    for (const AcceptedGap& gap : gaps) acceptedGaps.push_back(GapEntryJson(gap));
    Json json;
    json["schema_version"] = kBaselineSchemaVersion;
    json["comment"] = "Findings and gaps accepted as known. Remove \"process\", \"type\" or the destination fields of "
                      "an entry to accept it in any process, in any form or wherever it leads.";
    json["accepted"] = accepted;
    json["accepted_gaps"] = acceptedGaps;
    return JsonText(json, 2) + "\n";
}

std::string BaselineText(const RunReport& report) {
    Baseline baseline;
    for (const ProcessReport& process : report.processes) baseline.AcceptAll(process);
    return baseline.Text();
}

}  // namespace corvalent::cli
