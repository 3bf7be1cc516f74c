#include "views/hook_rows.h"

#include "core/format.h"
#include "core/text.h"
#include "discovery/module_list.h"
#include "views/finding_names.h"
#include "views/list_order.h"
#include "views/thread_rows.h"

namespace corvalent::views {
namespace {

std::string Trimmed(std::string_view text) { return std::string(Trim(text)); }

// "module->export" when an export of a listed entry starts at the address.
std::string ExportAt(const TProcess& scanned, std::uint64_t address) {
    const std::string named = DescribeAddress(scanned, address, true, true);
    return named.find("->") != std::string::npos ? named : std::string();
}

std::string WhereItLeads(const THook& hook, const TProcess& scanned) {
    const bool is64 = scanned.Is64Bit;
    switch (hook.Kind) {
    case hkPatch: {
        if (hook.Destination == 0) return Format(AddressFormat("[0x%.8x]", is64), hook.Address);
        std::string text = Format(AddressFormat("[0x%.8x] => %s", is64), hook.Address,
                                  DescribeAddress(scanned, hook.Destination, true, true));
        if (!hook.InfoText.empty()) text += " (" + hook.InfoText + ")";  // the relay stubs on the way
        return text;
    }
    case hkRelocation:
        return Format(AddressFormat("@0x%.8x : [0x%.8x => %s]", is64), hook.Address, hook.OldValue,
                      DescribeAddress(scanned, hook.NewValue, true, true));
    case hkEAT:
    case hkIAT:
    case hkPointer: {
        const std::string exported = hook.Destination != 0 ? ExportAt(scanned, hook.Destination) : std::string();
        return exported.empty() ? hook.InfoText : hook.InfoText + " => " + exported;
    }
    default:
        return hook.InfoText;
    }
}

}  // namespace

HookRowFate FateOfHook(const THook& hook, int verbosity) {
    const bool codeChange = hook.Kind == hkPatch || hook.Kind == hkRelocation;
    if (codeChange && hook.Module != nullptr && hook.Module->HugePatch) return HookRowFate::DiscardedHugePatch;
    if (verbosity < hook.Level) return HookRowFate::AboveVerbosity;
    return HookRowFate::Shown;
}

std::string DiscardedHugePatchLine(const THook& hook, std::int32_t patchLimit) {
    const bool is64 = hook.Process != nullptr && hook.Process->Is64Bit;
    const std::string name = hook.Module != nullptr ? hook.Module->Name : std::string();
    const std::uint64_t base = hook.Module != nullptr ? hook.Module->Base : 0;
    return Format(AddressFormat("Discarding huge Patch in %s [0x%.8x] (Packed DLL?) > %d Bytes", is64), name, base,
                  patchLimit);
}

std::array<std::string, kHookColumnCount> HookRowTexts(const THook& hook, const TProcess& scanned) {
    std::string leads = Trimmed(WhereItLeads(hook, scanned));
    if (hook.Technique) leads += " -- " + TechniqueText(*hook.Technique);
    if (hook.Kind == hkPatch || hook.Kind == hkRelocation) {
        // A hot patch that starts above an export and covers its entry is named after it.
        std::string object = Trimmed(Format("[%d] %s!", scanned.Pid, scanned.Name) +
                                     AddressName(scanned, hook.Address, Naming::ExactExport, hook.Size));
        CutAtNul(object);
        return {object, std::move(leads), Trimmed(hook.TypeText), Trimmed(hook.OrigText), Trimmed(hook.NewText)};
    }
    // A thread's call stack stands where other rows show the new code.
    std::string stack = hook.Kind == hkThread ? CallStackText(hook, scanned) : std::string();
    return {Trimmed(hook.ObjectText), std::move(leads), Trimmed(hook.TypeText), {}, std::move(stack)};
}

HookPaint HookRowPaint(const THook& hook) {
    HookPaint result;
    switch (hook.Kind) {
    case hkEAT:
    case hkIAT:
    case hkExportIndex:
    case hkImportDescriptor:
    case hkApiSetMap: result.paint.background = kYellow; break;  // the tables imports and exports are bound by
    case hkHardwareBreakpoint: result.paint.background = kAqua; break;
    case hkPointer: result.paint.background = hook.Level <= 1 ? kRed : kLime; break;
    case hkVTable: result.light3dBackground = true; break;
    default: break;
    }
    return result;
}

int CompareHookTexts(std::string_view left, std::string_view right, bool flag) {
    return Directed(CompareUpperAscii(left, right), flag);
}

}  // namespace corvalent::views
