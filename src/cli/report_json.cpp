#include "cli/report_json.h"

#include "core/format.h"

namespace corvalent::cli {
namespace {

using Json = nlohmann::ordered_json;

Json FindingJson(const FindingRecord& f) {
    Json json;
    json["id"] = f.id;
    json["kind"] = KindId(f.kind);
    json["type"] = f.type;
    json["module"] = f.module;
    json["module_path"] = f.modulePath;
    json["rva"] = HexNumber(f.rva);
    json["address"] = HexNumber(f.address);
    json["size"] = f.size;
    json["function"] = f.function;
    json["old_bytes"] = HexBytes(f.oldBytes);
    json["new_bytes"] = HexBytes(f.newBytes);
    json["old_value"] = f.oldValue ? Json(HexNumber(*f.oldValue)) : Json(nullptr);
    json["new_value"] = f.newValue ? Json(HexNumber(*f.newValue)) : Json(nullptr);
    json["original_instruction"] = f.originalText;
    json["new_instruction"] = f.newText;
    json["info"] = f.info;
    json["object"] = f.object;
    if (f.destination != 0) {
        json["destination"] = {{"address", HexNumber(f.destination)},
                               {"module", f.destinationModule},
                               {"export", f.destinationExport},
                               {"text", f.destinationText}};
    } else {
        json["destination"] = nullptr;
    }
    Json relays = Json::array();
    for (const std::uint64_t relay : f.relays) relays.push_back(HexNumber(relay));
    json["relays"] = relays;
    json["thread"] = f.thread ? Json(*f.thread) : Json(nullptr);
    json["start"] = f.start ? Json(HexNumber(*f.start)) : Json(nullptr);
    json["frames"] = f.frames;
    json["level"] = f.level;
    json["undoable"] = f.undoable;
    json["bitness"] = f.bitness;
    return json;
}

Json EntryJson(const EntryRecord& e) {
    return {{"kind", EntryKindId(e.kind)}, {"name", e.name}, {"base", HexNumber(e.base)}, {"size", HexNumber(e.size)},
            {"path", e.path},              {"info", e.info}, {"bitness", e.bitness}};
}

Json StepJson(const UnhookStep& s) {
    return {{"id", s.id},
            {"type", s.type},
            {"function", s.function},
            {"action", ActionId(s.action)},
            {"address", HexNumber(s.address)},
            {"before", HexBytes(s.before)},
            {"after", HexBytes(s.after)},
            {"note", s.note}};
}

Json ProcessJson(const ProcessReport& p) {
    Json json;
    json["pid"] = p.pid;
    json["name"] = p.name;
    json["path"] = p.path;
    json["bitness"] = p.bitness;
    json["can_open"] = p.canOpen;
    json["status"] = StatusId(p.status);
    json["error"] = p.error.empty() ? Json(nullptr) : Json(p.error);
    if (p.hasEntries) {
        Json entries = Json::array();
        for (const EntryRecord& entry : p.entries) entries.push_back(EntryJson(entry));
        json["entries"] = entries;
    }
    if (p.scanned) {
        Json findings = Json::array();
        for (const FindingRecord& finding : p.findings) findings.push_back(FindingJson(finding));
        json["findings"] = findings;
        Json details = Json::array();
        for (const FindingRecord& detail : p.details) details.push_back(FindingJson(detail));
        json["details"] = details;
        json["accepted_by_baseline"] = p.accepted;
    }
    if (!p.unhook.empty()) {
        Json steps = Json::array();
        for (const UnhookStep& step : p.unhook) steps.push_back(StepJson(step));
        json["unhook"] = steps;
    }
    return json;
}

}  // namespace

std::string HexNumber(std::uint64_t value) { return Format("0x%x", value); }

nlohmann::ordered_json ReportJson(const RunReport& report) {
    Json json;
    json["schema_version"] = kReportSchemaVersion;
    json["tool"] = {{"name", "corvalent-cli"}, {"version", report.tool.version}, {"flavour", report.tool.flavour}};
    json["host"] = report.tool.host;
    json["time"] = report.tool.time;
    json["command"] = report.command;
    Json processes = Json::array();
    std::size_t examined = 0;
    std::size_t failed = 0;
    for (const ProcessReport& process : report.processes) {
        processes.push_back(ProcessJson(process));
        if (process.status == ProcessStatus::Examined) ++examined;
        if (!process.error.empty()) ++failed;
    }
    json["processes"] = processes;
    json["summary"] = {{"processes", report.processes.size()},
                       {"examined", examined},
                       {"failed", failed},
                       {"findings", report.FindingCount()},
                       {"accepted_by_baseline", report.AcceptedCount()}};
    return json;
}

}  // namespace corvalent::cli
