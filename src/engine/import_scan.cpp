#include "engine/import_scan.h"

#include <algorithm>
#include <cstring>

#include "core/format.h"
#include "core/log.h"
#include "core/options.h"
#include "engine/api_set_check.h"
#include "engine/loader_slots.h"
#include "pe/import_table.h"

namespace corvalent {
namespace {

bool SameNameIgnoringCase(std::string_view a, std::string_view b) { return UpperAscii(a) == UpperAscii(b); }

struct ImportedItem {
    ExportKey key;
    std::string text;  // "-> CreateFileA" or "-> func(ORD 0x0010)"
};

ImportedItem ItemFor(const pe::ImportThunk& thunk, std::string_view name) {
    if (thunk.byOrdinal) return {ExportKey::ByOrdinal(thunk.ordinal), Format("-> func(ORD 0x%.4x)", thunk.ordinal)};
    return {ExportKey::ByName(name), "-> " + std::string(name)};
}

// The export an entry of the lookup table names; nothing when its name lies
// outside the clean image.
std::optional<ImportedItem> ItemOf(std::uint64_t lookupValue, const ModuleScan& scan) {
    const pe::ImportThunk thunk = pe::DecodeImportThunk(lookupValue, scan.Is64());
    if (thunk.byOrdinal) return ItemFor(thunk, {});
    const auto name = scan.headers.CStringAtRva(std::uint64_t{thunk.hintNameRva} + 2);
    if (!name) return std::nullopt;
    return ItemFor(thunk, *name);
}

// What a redirected slot should hold.
struct ExpectedTarget {
    const TModule* exporter;  // nothing: a delay-load library that is not loaded
    std::uint64_t address;    // the export's address, or the delay-load thunk's
};

// Reports the finding for one import slot, unless it is dropped as homonymous.
void ReportImport(const ModuleScan& scan, const ExpectedTarget& expected, std::string_view directory,
                  std::string_view library, std::string_view itemText, std::uint64_t value, std::uint64_t slotRva) {
    const TModule& owner = expected.exporter != nullptr ? *expected.exporter : scan.module;
    auto hook = scan.NewHook(hkIAT);
    hook->Rva = expected.address - owner.Base;
    hook->Address = expected.address;
    hook->Destination = value;
    hook->Size = scan.PointerSize();
    hook->RestoreAddress = scan.module.Base + slotRva;
    hook->RestoreData = expected.address;
    std::string suffix;
    if (const TModule* region = scan.process.Modules.FindByAddress(value)) {
        if (expected.exporter != nullptr && SameNameIgnoringCase(region->Name, expected.exporter->Name)) {
            if (!TreatHomonymous) return;
            suffix = "[homonymous]";
        }
        hook->InfoText = Format("0x%x -> 0x%x [%s]", hook->Address, hook->Destination, region->Name);
    } else {
        hook->InfoText = Format("0x%x -> 0x%x (unknown_allocated_page)", hook->Address, hook->Destination);
    }
    const bool hidden = expected.exporter != nullptr && expected.exporter->Contains(value);
    hook->TypeText = (hidden ? "IAT - Local (Hidden)" : "IAT - Intermodular") + suffix;
    hook->ObjectText = Format("[%d]%s!%s->%s(%s)%s", scan.process.Pid, scan.process.Name, scan.module.Name, directory,
                              library, itemText);
    scan.Report(std::move(hook));
}

// Walks one descriptor's lookup and address tables in step; the number of findings.
std::int32_t ScanDescriptor(const ModuleScan& scan, ExportResolver& resolver, const pe::ImportDescriptor& descriptor,
                            const TModule& exporter, std::string_view library, pe::ImportSlotBudget& budget) {
    const std::uint32_t step = scan.PointerSize();
    const std::uint32_t lookupRva =
        descriptor.TimeDateStamp == pe::kBoundImportStamp ? descriptor.OriginalFirstThunk : descriptor.FirstThunk;
    std::int32_t findings = 0;
    for (std::uint64_t index = 0;; ++index) {
        const auto lookup = ReadPointer(scan.clean, lookupRva + index * step, step);
        const std::uint64_t slotRva = descriptor.FirstThunk + index * step;
        const auto value = ReadPointer(scan.copy, slotRva, step);
        if (!lookup || !value || *lookup == 0 || *value == 0 || !budget.Take()) return findings;
        // An image nobody bound (mapped without the loader) still holds the file's own
        // thunks: nothing was redirected there.
        if (descriptor.TimeDateStamp != pe::kBoundImportStamp && ReadPointer(scan.clean, slotRva, step) == *value) continue;
        const auto item = ItemOf(*lookup, scan);
        const std::uint64_t expected = item ? resolver.ResolveExportRva(item->key, scan.process.Modules, exporter) : 0;
        const std::uint64_t actual = *value - exporter.Base;
        if (actual == expected || expected == 0 || actual == 0) continue;
        const std::size_t before = scan.process.Hooks->Count();
        ReportImport(scan, {&exporter, exporter.Base + expected}, "IMPORTS", library, item->text, *value, slotRva);
        if (scan.process.Hooks->Count() != before) ++findings;
    }
}

// The descriptor's fields that differ, as "Name 0x4E1A -> 0x0, FirstThunk ...".
std::string ChangedFields(const pe::ImportDescriptor& clean, const pe::ImportDescriptor& current) {
    const struct {
        const char* name;
        std::uint32_t clean;
        std::uint32_t current;
    } fields[] = {{"OriginalFirstThunk", clean.OriginalFirstThunk, current.OriginalFirstThunk},
                  {"TimeDateStamp", clean.TimeDateStamp, current.TimeDateStamp},
                  {"ForwarderChain", clean.ForwarderChain, current.ForwarderChain},
                  {"Name", clean.Name, current.Name},
                  {"FirstThunk", clean.FirstThunk, current.FirstThunk}};
    std::string text;
    for (const auto& field : fields) {
        if (field.clean == field.current) continue;
        if (!text.empty()) text += ", ";
        text += Format("%s 0x%x -> 0x%x", field.name, field.clean, field.current);
    }
    return text;
}

// A text of the target's as it can be shown: up to its first zero, other bytes than printable ASCII as '?'.
std::string Shown(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        if (byte == 0) break;
        text.push_back(byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?');
    }
    return text;
}

void ReportDescriptorChange(const ModuleScan& scan, std::uint64_t rva, std::span<const std::uint8_t> clean,
                            std::string_view library, std::string_view what, std::string info) {
    auto hook = scan.NewHook(hkImportDescriptor);
    hook->Rva = rva;
    hook->Address = scan.module.Base + rva;
    hook->Size = clean.size();
    hook->RestoreAddress = hook->Address;
    hook->RestoreSize = clean.size();
    hook->RestoreBytes.assign(clean.begin(), clean.end());
    hook->InfoText = std::move(info);
    hook->TypeText = Format("IAT - %s Changed", what);
    hook->ObjectText = Format("[%d]%s!%s->IMPORTS(%s)->DESCRIPTOR", scan.process.Pid, scan.process.Name,
                              scan.module.Name, library);
    scan.Report(std::move(hook));
}

// Nothing in a program reads its import descriptors once it is loaded, so a
// hook may blank them to keep a scan away from its slots; the scan walks the
// clean image's, and reports the target's descriptor and library name where
// they differ from them.
void CheckDescriptor(const ModuleScan& scan, std::uint64_t rva, const pe::ImportDescriptor& clean,
                     std::string_view library) {
    const auto current = pe::ByteView(scan.copy).Read<pe::ImportDescriptor>(rva);
    if (current && std::memcmp(&*current, &clean, sizeof clean) != 0) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&clean);
        ReportDescriptorChange(scan, rva, {bytes, sizeof clean}, library, "Import Descriptor", ChangedFields(clean, *current));
    }
    // The name with its terminating zero.
    const auto name = std::span(reinterpret_cast<const std::uint8_t*>(library.data()), library.size() + 1);
    std::vector<std::uint8_t> now(name.size());
    const std::uint64_t nameAddress = scan.module.Base + clean.Name;
    if (!scan.ReadBytes(nameAddress, now)) {
        scan.NoteUnread(nameAddress, now.size());
    } else if (!std::equal(now.begin(), now.end(), name.begin())) {
        ReportDescriptorChange(scan, clean.Name, name, library, "Library Name",
                               Format("\"%s\" -> \"%s\"", library, Shown(now)));
    }
}

}  // namespace

std::int32_t ScanImports(const ModuleScan& scan, ExportResolver& resolver) {
    const std::uint32_t directory = scan.headers.Directory(pe::kImportDirectory).VirtualAddress;
    if (directory == 0) return 0;
    std::int32_t findings = 0;
    pe::ImportSlotBudget budget(scan.headers);
    for (std::uint64_t offset = directory; !budget.Spent(); offset += sizeof(pe::ImportDescriptor)) {
        const auto clean = pe::ByteView(scan.clean).Read<pe::ImportDescriptor>(offset);
        if (!clean || clean->FirstThunk == 0 || clean->Name == 0) break;
        const auto library = pe::ByteView(scan.clean).CString(clean->Name);
        if (!library || library->empty()) {
            LogErrorFmt("[IAT-Scan] Bad Read-Ptr in %s", scan.module.Name);
            continue;
        }
        CheckDescriptor(scan, offset, *clean, *library);
        const TModule* exporter = resolver.FindLibrary(scan.process.Modules, *library, scan.module);
        if (exporter == nullptr) {
            if (ApiSetMap::IsContractName(*library) && resolver.ApiSets() == nullptr)
                NoteUnboundContract(scan.process, scan.module, *library);
            continue;
        }
        findings += ScanDescriptor(scan, resolver, *clean, *exporter, *library, budget);
    }
    LogIfImportWalkCut(scan.module, budget);
    return findings;
}

std::int32_t ScanDelayImports(const ModuleScan& scan, ExportResolver& resolver,
                              std::span<const pe::DelayImportedModule> delayImports) {
    std::int32_t findings = 0;
    const std::uint32_t step = scan.PointerSize();
    for (const pe::DelayImportedModule& library : delayImports) {
        const TModule* exporter = resolver.FindLibrary(scan.process.Modules, library.library, scan.module);
        for (const pe::DelayImportedFunction& function : library.functions) {
            const auto thunk = ReadPointer(scan.clean, function.slotRva, step);
            const auto value = ReadPointer(scan.copy, function.slotRva, step);
            if (!thunk || !value || *value == *thunk || *value == 0) continue;
            const ImportedItem item = ItemFor(function.thunk, function.name);
            ExpectedTarget expected{nullptr, *thunk};
            if (exporter != nullptr) {
                const std::uint64_t rva = resolver.ResolveExportRva(item.key, scan.process.Modules, *exporter);
                if (rva == 0) continue;  // nothing to judge the slot by
                if (*value == exporter->Base + rva) continue;
                expected = {exporter, exporter->Base + rva};
            }
            const std::size_t before = scan.process.Hooks->Count();
            ReportImport(scan, expected, "DELAYIMPORTS", library.library, item.text, *value, function.slotRva);
            if (scan.process.Hooks->Count() != before) ++findings;
        }
    }
    return findings;
}

}  // namespace corvalent
