#include "cli/report.h"

#include <algorithm>
#include <iterator>

#include "core/format.h"
#include "core/text.h"
#include "engine/technique_labels.h"

namespace corvalent::cli {

std::string_view EntryKindId(TModuleKind kind) {
    switch (kind) {
    case mkModule: return "module";
    case mkMappedFile: return "mapped-file";
    case mkHiddenImage: return "hidden-image";
    case mkExecRegion: return "executable-region";
    case mkSelfCode: return "self-referencing-code";
    case mkInjectedCode: return "injected-code";
    case mkPagefile: return "page-file-section";
    }
    return "unknown";
}

std::string_view EntryKindText(TModuleKind kind) {
    switch (kind) {
    case mkModule: return "module";
    case mkMappedFile: return "mapped file";
    case mkHiddenImage: return "hidden image";
    case mkExecRegion: return "executable region";
    case mkSelfCode: return "self-referencing code";
    case mkInjectedCode: return "injected code";
    case mkPagefile: return "page-file section";
    }
    return "unknown";
}

std::vector<EntryRecord> DescribeEntries(const TProcess& process) {
    std::vector<EntryRecord> entries;
    for (const auto& module : process.Modules) {
        EntryRecord entry{module->Kind, ValidUtf8(module->Name), module->Base, module->Size, ValidUtf8(module->Path),
                          ValidUtf8(module->Info), module->Is64Bit ? 64 : 32, {}, {}};
        if (const auto technique = EntryTechnique(*module)) {
            entry.technique = technique->Label;
            entry.mitre = technique->AttackId;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<GapRecord> DescribeCoverage(const TProcess& process) {
    std::vector<GapRecord> gaps;
    for (const TCoverageGap& gap : process.Coverage) {
        GapRecord record;
        if (gap.Module != nullptr) record.module = ValidUtf8(StableEntryName(*gap.Module));
        record.rva = gap.Rva;
        record.size = gap.Size;
        record.reason = gap.Reason;
        if (gap.Protect != 0) record.protection = gap.Protect;
        record.threads = gap.Count;
        gaps.push_back(std::move(record));
    }
    return gaps;
}

std::string_view StatusId(ProcessStatus status) {
    switch (status) {
    case ProcessStatus::Listed: return "listed";
    case ProcessStatus::Examined: return "examined";
    case ProcessStatus::NotOpened: return "not-opened";
    case ProcessStatus::OtherBitness: return "other-bitness";
    case ProcessStatus::NoModules: return "no-modules";
    case ProcessStatus::Stopped: return "stopped";
    case ProcessStatus::Excluded: return "excluded";
    }
    return "unknown";
}

std::string_view ActionId(UnhookStep::Action action) {
    switch (action) {
    case UnhookStep::Action::Planned: return "planned";
    case UnhookStep::Action::Written: return "written";
    case UnhookStep::Action::WouldWrite: return "would-write";
    case UnhookStep::Action::AlreadyClean: return "already-clean";
    case UnhookStep::Action::Refused: return "refused";
    case UnhookStep::Action::Failed: return "failed";
    }
    return "unknown";
}

RunSummary Summarize(const RunReport& report) {
    RunSummary summary;
    for (const ProcessReport& p : report.processes) {
        ++summary.processes;
        if (p.status == ProcessStatus::Examined) ++summary.examined;
        if (p.status == ProcessStatus::Excluded) ++summary.excluded;
        if (p.status == ProcessStatus::Stopped) ++summary.stopped;
        if (!p.error.empty()) ++summary.failed;
        if (p.judged && p.status == ProcessStatus::Examined && !p.Complete()) ++summary.incomplete;
        if (p.judged && p.status != ProcessStatus::Examined && p.status != ProcessStatus::Excluded) ++summary.notExamined;
        summary.findings += p.findings.size();
        summary.acceptedByBaseline += p.accepted;
        summary.acceptedByExclusion += p.acceptedByExclusion;
        summary.acceptedGaps += p.acceptedGaps;
    }
    return summary;
}

int OutcomeCode(const RunSummary& summary) {
    if (summary.findings > 0) return kExitFindings;
    return summary.incomplete + summary.notExamined > 0 ? kExitIncomplete : kExitClean;
}

void SetThreadDetailsApart(ProcessReport& process) {
    std::vector<FindingRecord>& findings = process.findings;
    const auto details = std::stable_partition(findings.begin(), findings.end(),
                                               [](const FindingRecord& finding) { return !IsThreadDetail(finding); });
    process.details.assign(std::make_move_iterator(details), std::make_move_iterator(findings.end()));
    findings.erase(details, findings.end());
}

ProcessReport StartProcessReport(const TProcess& process) {
    ProcessReport report;
    report.pid = process.Pid;
    report.name = ValidUtf8(process.Name);
    report.path = ValidUtf8(process.ImagePath);
    if (process.BitnessKnown) report.bitness = process.Is64Bit ? 64 : 32;
    report.canOpen = process.CanRead;
    return report;
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        if (!text.empty()) text += ' ';
        text += Format("%.2x", byte);
    }
    return text;
}

}  // namespace corvalent::cli
