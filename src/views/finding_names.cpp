#include "views/finding_names.h"

#include "core/format.h"
#include "discovery/finding_site.h"
#include "engine/technique_labels.h"

namespace corvalent::views {
namespace {

bool DiscardedAsHugePatch(const THook& hook) {
    const bool codeChange = hook.Kind == hkPatch || hook.Kind == hkRelocation;
    return codeChange && hook.Module != nullptr && hook.Module->HugePatch;
}

// The bytes a tag marks: a breakpoint's one address, a pointer slot's width.
std::uint64_t TagSize(const THook& hook, const TModule& entry) {
    switch (hook.Kind) {
    case hkHardwareBreakpoint:
    case hkThread: return 1;  // Size holds the thread id
    case hkPointer: return entry.PointerSize();
    default: return hook.Size != 0 ? hook.Size : 1;
    }
}

}  // namespace

std::string ExportPart(const TModule& entry, std::uint64_t address, Naming naming, std::uint64_t size) {
    const auto exported = ExportOfChange(entry, address, size);
    if (!exported) return {};
    const std::string& name = exported->exported->Name;
    if (exported->offset == 0) return name;
    if (exported->offset < 0) return name + Format("-%d", -exported->offset);
    return naming == Naming::NearestExport ? name + Format("+0x%x", exported->offset) : std::string();
}

std::string AddressName(const TProcess& process, std::uint64_t address, Naming naming, std::uint64_t size) {
    const TModule* entry = process.Modules.FindByAddress(address);
    if (entry == nullptr) return Format(AddressFormat("0x%.8x", process.Is64Bit), address);
    if (const std::string exported = ExportPart(*entry, address, naming, size); !exported.empty())
        return entry->Name + "->" + exported;
    if (naming == Naming::Bracket) return entry->Name + Format(AddressFormat(" [0x%.8x]", process.Is64Bit), address);
    return entry->Name + Format("+0x%x", address - entry->Base);
}

Naming NamingOf(const THook& hook) {
    switch (hook.Kind) {
    case hkPatch:
    case hkRelocation:
    case hkIAT:
    case hkEAT:
    case hkThread: return Naming::NearestExport;
    case hkPointer: return hook.RestoreData != 0 ? Naming::NearestExport : Naming::ExactExport;
    default: return Naming::ExactExport;
    }
}

std::string FunctionName(const TProcess& process, const THook& hook, Naming naming) {
    const ConcernedCode code = FindingFunction(hook);
    return AddressName(process, code.address, naming, code.size);
}

std::string FunctionName(const TProcess& process, const THook& hook) { return FunctionName(process, hook, NamingOf(hook)); }

std::uint64_t DestinationOf(const THook& hook) {
    switch (hook.Kind) {
    case hkHardwareBreakpoint: return 0;  // Destination is where it sits
    case hkRelocation: return hook.NewValue;
    default: return hook.Destination;
    }
}

std::string TechniqueText(const TTechnique& technique) {
    return technique.AttackId.empty() ? technique.Label : technique.Label + " (" + technique.AttackId + ")";
}

std::string TechniqueText(const THook& hook) { return hook.Technique ? TechniqueText(*hook.Technique) : std::string(); }

std::string TechniqueLine(const TProcess& process, const THook& hook) {
    if (!hook.Technique) return {};
    return Format("%s at %s: %s", TechniqueText(*hook.Technique), FunctionName(process, hook), hook.Technique->Explanation);
}

std::string EntryTechniqueLine(const TModule& entry, bool is64Process) {
    const auto technique = EntryTechnique(entry);
    if (!technique) return {};
    return Format(AddressFormat("%s at %s [0x%.8x]: %s", is64Process), TechniqueText(*technique), entry.Name, entry.Base,
                  technique->Explanation);
}

std::vector<TagLine> TagsOf(const TProcess& process, const TModule& entry) {
    std::vector<TagLine> tags;
    if (process.Hooks == nullptr) return tags;
    for (const auto& hook : *process.Hooks) {
        const std::uint64_t site = FindingSite(*hook);
        if (DiscardedAsHugePatch(*hook) || site < entry.Base || site - entry.Base >= entry.Size) continue;
        std::string text = FunctionName(process, *hook);
        if (const std::uint64_t destination = DestinationOf(*hook); destination != 0)
            text += "->" + AddressName(process, destination, Naming::NearestExport);
        tags.push_back({site - entry.Base, std::move(text), TagSize(*hook, entry)});
    }
    return tags;
}

}  // namespace corvalent::views
