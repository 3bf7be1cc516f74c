#include "cli/finding_record.h"

#include <array>
#include <cstring>
#include <map>
#include <set>

#include "core/crc32.h"
#include "core/format.h"
#include "core/text.h"
#include "discovery/finding_site.h"
#include "engine/unhook.h"
#include "views/finding_names.h"

namespace corvalent::cli {
namespace {

constexpr std::pair<std::string_view, BreakpointSlot::Condition> kConditionIds[] = {
    {"execute", BreakpointSlot::OnExecution},
    {"write", BreakpointSlot::OnWrite},
    {"io", BreakpointSlot::OnIo},
    {"read-write", BreakpointSlot::OnAccess},
};

constexpr std::array<std::string_view, 14> kKindIds = {
    "patch",      "relocation", "eat",             "iat",          "hardware-breakpoint", "pointer",     "vtable",
    "page-guard", "huge-patch", "code-protection", "export-index", "import-descriptor",   "api-set-map", "thread"};
static_assert(kKindIds.size() == hkThread + 1, "one id for every kind, in the order of their values");

// Little-endian value of up to eight bytes.
std::uint64_t ValueOf(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof(value)));
    return value;
}

bool Shown(const THook& hook, int verbosity) {
    const bool codeChange = hook.Kind == hkPatch || hook.Kind == hkRelocation;
    if (codeChange && hook.Module != nullptr && hook.Module->HugePatch) return false;
    return hook.Level <= verbosity;
}

FindingRecord Describe(const THook& hook, const TProcess& process) {
    FindingRecord record;
    record.kind = hook.Kind;
    record.type = ValidUtf8(hook.TypeText);
    record.address = FindingSite(hook);
    if (const TModule* entry = process.Modules.FindByAddress(record.address)) {
        record.module = ValidUtf8(StableEntryName(*entry));
        record.modulePath = ValidUtf8(entry->Path);
        record.rva = record.address - entry->Base;
    }
    const bool threadKind = hook.Kind == hkHardwareBreakpoint || hook.Kind == hkThread;  // Size holds the thread id
    record.size = threadKind ? 0 : hook.Size;
    record.function = ValidUtf8(views::FunctionName(process, hook));
    if (hook.Technique) {
        record.technique = ValidUtf8(hook.Technique->Label);
        record.mitre = ValidUtf8(hook.Technique->AttackId);
        record.techniqueExplanation = ValidUtf8(hook.Technique->Explanation);
    }
    record.originalText = ValidUtf8(hook.OrigText);
    record.newText = ValidUtf8(hook.NewText);
    record.info = ValidUtf8(hook.InfoText);
    record.object = ValidUtf8(hook.ObjectText);
    if (const auto write = PlannedUnhookWrite(hook)) {
        record.oldBytes = write->clean;
        record.newBytes = write->seen;
        record.undoable = true;
        if (hook.Kind != hkPatch) {
            record.oldValue = ValueOf(write->clean);
            if (!write->seen.empty()) record.newValue = ValueOf(write->seen);
        }
    }
    if (hook.Kind == hkRelocation || hook.Kind == hkCodeProtection) {
        record.oldValue = hook.OldValue;  // a protection: the section's, and the page's now
        record.newValue = hook.NewValue;
    }
    if (hook.Kind == hkCodeProtection) record.undoable = true;
    if (threadKind) record.thread = static_cast<std::uint32_t>(hook.Size);
    if (hook.Kind == hkHardwareBreakpoint) {
        record.breakpoint = BreakpointSlotOf(hook);
        record.undoable = true;
    }
    if (hook.Kind == hkThread) {
        if (hook.ThreadStart != 0) record.start = hook.ThreadStart;
        for (const std::uint64_t frame : hook.Frames)
            record.frames.push_back(ValidUtf8(views::AddressName(process, frame, views::Naming::NearestExport)));
    }
    record.destination = views::DestinationOf(hook);
    if (record.destination != 0) {
        record.destinationText = ValidUtf8(views::AddressName(process, record.destination, views::Naming::NearestExport));
        if (const TModule* entry = process.Modules.FindByAddress(record.destination)) {
            record.destinationModule = ValidUtf8(StableEntryName(*entry));
            record.destinationExport = ValidUtf8(views::ExportPart(*entry, record.destination, views::Naming::NearestExport));
        }
    }
    record.relays = hook.Relays;
    record.level = hook.Level;
    record.bitness = (hook.Module != nullptr ? hook.Module->Is64Bit : process.Is64Bit) ? 64 : 32;
    record.source = &hook;
    return record;
}

}  // namespace

std::string_view KindId(THookKind kind) {
    return kind < kKindIds.size() ? kKindIds[kind] : std::string_view("unknown");
}

std::optional<THookKind> KindFromId(std::string_view id) {
    for (std::size_t k = 0; k < kKindIds.size(); ++k)
        if (kKindIds[k] == id) return static_cast<THookKind>(k);
    return std::nullopt;
}

bool IsThreadDetail(const FindingRecord& finding) { return finding.kind == hkThread && finding.level > 0; }

std::string StableEntryName(const TModule& entry) {
    switch (entry.Kind) {
    case mkModule:
    case mkMappedFile:
    case mkHiddenImage: return std::string(entry.FileName());
    case mkExecRegion: return "<executable region>";
    case mkSelfCode: return "<self-referencing code>";
    case mkInjectedCode: return "<injected code>";
    case mkPagefile: return "<page-file section>";
    }
    return {};
}

std::string RegisterName(const BreakpointSlot& slot) { return Format("Dr%d", slot.Register); }

std::string_view ConditionId(BreakpointSlot::Condition condition) {
    for (const auto& [id, value] : kConditionIds)
        if (value == condition) return id;
    return "execute";
}

std::optional<BreakpointSlot::Condition> ConditionFromId(std::string_view id) {
    for (const auto& [name, value] : kConditionIds)
        if (name == id) return value;
    return std::nullopt;
}

std::string FindingKey(const FindingRecord& finding) {
    std::string key = UpperAscii(Format("%s|%s|%x|%s|", KindId(finding.kind), finding.module, finding.rva,
                                        finding.destinationModule)) +
                      finding.destinationExport;
    if (finding.breakpoint)
        key += Format("|%s|%s|%d", RegisterName(*finding.breakpoint), ConditionId(finding.breakpoint->When),
                      finding.breakpoint->Length);
    return key;
}

bool SameId(std::string_view left, std::string_view right) { return UpperAscii(left) == UpperAscii(right); }

std::vector<FindingRecord> DescribeFindings(const TProcess& process, int verbosity) {
    std::vector<FindingRecord> records;
    if (process.Hooks == nullptr) return records;
    std::map<std::string, int> seen;  // how often each key came, in list order
    std::set<std::string> taken;      // the ids given so far
    for (const auto& hook : *process.Hooks) {
        if (!Shown(*hook, verbosity)) continue;
        FindingRecord record = Describe(*hook, process);
        const std::string key = FindingKey(record);
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
        std::string checksum = Format("%.8x", ComputeCrc32(bytes));
        for (char& c : checksum) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A repeat of a key, or another key with the same checksum, takes the next free number.
        for (int repeat = ++seen[key];; ++repeat) {
            record.id = repeat > 1 ? checksum + Format("-%d", repeat) : checksum;
            if (taken.insert(record.id).second) break;
        }
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace corvalent::cli
