#include "cli/report_json.h"

#include "core/format.h"

namespace corvalent::cli {
namespace {

using Json = nlohmann::ordered_json;

Json Texts(const std::vector<std::string>& texts) {
    Json list = Json::array();
    for (const std::string& text : texts) list.push_back(text);
    return list;
}

Json TextOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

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
    json["technique"] = TextOrNull(f.technique);
    json["mitre"] = TextOrNull(f.mitre);
    json["technique_explanation"] = TextOrNull(f.techniqueExplanation);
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
    if (f.breakpoint) {
        json["breakpoint"] = {{"register", RegisterName(*f.breakpoint)},
                              {"access", ConditionId(f.breakpoint->When)},
                              {"length", f.breakpoint->Length}};
    } else {
        json["breakpoint"] = nullptr;
    }
    json["start"] = f.start ? Json(HexNumber(*f.start)) : Json(nullptr);
    json["frames"] = f.frames;
    json["level"] = f.level;
    json["undoable"] = f.undoable;
    json["bitness"] = f.bitness;
    return json;
}

Json EntryJson(const EntryRecord& e) {
    return {{"kind", EntryKindId(e.kind)}, {"name", e.name},          {"base", HexNumber(e.base)},
            {"size", HexNumber(e.size)},   {"path", e.path},          {"info", e.info},
            {"bitness", e.bitness},        {"technique", TextOrNull(e.technique)}, {"mitre", TextOrNull(e.mitre)}};
}

Json DumpJson(const DumpRecord& d) {
    Json files = Json::array();
    for (const DumpedFile& file : d.files) files.push_back({{"path", file.path}, {"size", HexNumber(file.size)}});
    return {{"entry", d.entry},         {"kind", EntryKindId(d.kind)}, {"base", HexNumber(d.base)},
            {"size", HexNumber(d.size)}, {"files", files},             {"notes", Texts(d.notes)},
            {"error", TextOrNull(d.error)}};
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

Json GapJson(const GapRecord& g) {
    return {{"module", g.module ? Json(*g.module) : Json(nullptr)},
            {"rva", HexNumber(g.rva)},
            {"size", HexNumber(g.size)},
            {"reason", GapReasonId(g.reason)},
            {"text", GapReasonText(g.reason)},
            {"protection", g.protection ? Json(HexNumber(*g.protection)) : Json(nullptr)},
            {"threads", g.threads != 0 ? Json(g.threads) : Json(nullptr)}};
}

Json OptionsJson(const CliRequest& r) {
    const ScanChoices& c = r.scan;
    Json json;
    json["targets"] = Texts(r.targets);
    json["all"] = r.all;
    json["exclude"] = Texts(r.excludedProcesses);
    json["exclude_module"] = Texts(r.excludedModules);
    json["patches"] = c.switches.Patches;
    json["iat"] = c.switches.IAT;
    json["eat"] = c.switches.EAT;
    json["vtables"] = c.switches.VTables;
    json["data_pointers"] = c.switches.DataPointers;
    json["guard_pages"] = c.switches.GuardPages;
    json["hardware_breakpoints"] = c.hardwareBreakpoints;
    json["threads"] = c.threads;
    json["regions"] = c.regions;
    json["verbosity"] = c.verbosity;
    json["suspend"] = c.suspend;
    json["keep_huge_patches"] = c.keepHugePatches;
    json["skip_unwritten_pages"] = c.skipUnwrittenPages;
    json["timeout_seconds"] = c.timeoutSeconds ? Json(*c.timeoutSeconds) : Json(nullptr);
    json["baseline"] = r.baselinePath.empty() ? Json(nullptr) : Json(r.baselinePath);
    json["findings"] = Texts(r.findingIds);
    json["dry_run"] = r.dryRun;
    if (r.command == Command::Dump) {
        const DumpChoices& d = r.dump;
        json["dump"] = {{"module", TextOrNull(d.module)},
                        {"address", d.address ? Json(HexNumber(*d.address)) : Json(nullptr)},
                        {"all_findings", d.allFindings},
                        {"out", d.folder},
                        {"force", d.force}};
    }
    return json;
}

}  // namespace

std::string HexNumber(std::uint64_t value) { return Format("0x%x", value); }

Json ProcessJson(const ProcessReport& p) {
    Json json;
    json["pid"] = p.pid;
    json["name"] = p.name;
    json["path"] = p.path;
    json["bitness"] = p.bitness ? Json(*p.bitness) : Json(nullptr);
    json["can_open"] = p.canOpen;
    json["status"] = StatusId(p.status);
    json["error"] = p.error.empty() ? Json(nullptr) : Json(p.error);
    if (!p.phase.empty()) json["phase"] = p.phase;
    if (p.judged) json["complete"] = p.Complete();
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
        json["accepted_by_exclusion"] = p.acceptedByExclusion;
    }
    if (p.judged) {
        Json gaps = Json::array();
        for (const GapRecord& gap : p.coverage) gaps.push_back(GapJson(gap));
        json["coverage"] = gaps;
        json["accepted_gaps"] = p.acceptedGaps;
    }
    if (!p.unhook.empty()) {
        Json steps = Json::array();
        for (const UnhookStep& step : p.unhook) steps.push_back(StepJson(step));
        json["unhook"] = steps;
    }
    if (!p.dumps.empty()) {
        Json dumps = Json::array();
        for (const DumpRecord& dump : p.dumps) dumps.push_back(DumpJson(dump));
        json["dumps"] = dumps;
    }
    return json;
}

Json RunJson(const RunReport& report) {
    Json json;
    json["schema_version"] = kReportSchemaVersion;
    json["tool"] = {{"name", "corvalent-cli"}, {"version", report.tool.version}, {"flavour", report.tool.flavour}};
    json["host"] = report.tool.host;
    json["time"] = report.tool.time;
    json["command"] = report.command;
    json["options"] = OptionsJson(report.request);
    return json;
}

Json SummaryJson(const RunReport& report) {
    const RunSummary s = Summarize(report);
    return {{"processes", s.processes},
            {"examined", s.examined},
            {"failed", s.failed},
            {"excluded", s.excluded},
            {"stopped", s.stopped},
            {"not_examined", s.notExamined},
            {"incomplete", s.incomplete},
            {"findings", s.findings},
            {"accepted_by_baseline", s.acceptedByBaseline},
            {"accepted_by_exclusion", s.acceptedByExclusion},
            {"accepted_gaps", s.acceptedGaps}};
}

Json ReportJson(const RunReport& report) {
    Json json = RunJson(report);
    Json processes = Json::array();
    for (const ProcessReport& process : report.processes) processes.push_back(ProcessJson(process));
    json["processes"] = processes;
    json["summary"] = SummaryJson(report);
    return json;
}

std::string JsonText(const Json& json, int indent) {
    return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace corvalent::cli
