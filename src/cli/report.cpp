#include "cli/report.h"

#include <algorithm>
#include <iterator>

#include "core/format.h"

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
    for (const auto& module : process.Modules)
        entries.push_back({module->Kind, module->Name, module->Base, module->Size, module->Path, module->Info,
                           module->Is64Bit ? 64 : 32});
    return entries;
}

std::string_view StatusId(ProcessStatus status) {
    switch (status) {
    case ProcessStatus::Listed: return "listed";
    case ProcessStatus::Examined: return "examined";
    case ProcessStatus::NotOpened: return "not-opened";
    case ProcessStatus::OtherBitness: return "other-bitness";
    case ProcessStatus::NoModules: return "no-modules";
    }
    return "unknown";
}

std::string_view ActionId(UnhookStep::Action action) {
    switch (action) {
    case UnhookStep::Action::Written: return "written";
    case UnhookStep::Action::WouldWrite: return "would-write";
    case UnhookStep::Action::AlreadyClean: return "already-clean";
    case UnhookStep::Action::Refused: return "refused";
    case UnhookStep::Action::Failed: return "failed";
    }
    return "unknown";
}

std::size_t RunReport::FindingCount() const {
    std::size_t count = 0;
    for (const ProcessReport& process : processes) count += process.findings.size();
    return count;
}

std::size_t RunReport::AcceptedCount() const {
    std::size_t count = 0;
    for (const ProcessReport& process : processes) count += process.accepted;
    return count;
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
    report.name = process.Name;
    report.path = process.ImagePath;
    report.bitness = process.Is64Bit ? 64 : 32;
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
