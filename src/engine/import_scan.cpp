#include "engine/import_scan.h"

#include "core/format.h"
#include "core/log.h"
#include "core/options.h"
#include "pe/import_table.h"

namespace corvalent {
namespace {

bool SameNameIgnoringCase(std::string_view a, std::string_view b) { return UpperAscii(a) == UpperAscii(b); }

struct ImportedItem {
    ExportKey key;
    std::string text;  // "-> CreateFileA" or "-> func(ORD 0x0010)"
};

// The export an entry of the lookup table names; nothing when its name lies
// outside the clean image.
std::optional<ImportedItem> ItemOf(std::uint64_t lookupValue, const ModuleScan& scan) {
    const pe::ImportThunk thunk = pe::DecodeImportThunk(lookupValue, scan.Is64());
    if (thunk.byOrdinal) return ImportedItem{ExportKey::ByOrdinal(thunk.ordinal), Format("-> func(ORD 0x%.4x)", thunk.ordinal)};
    const auto name = scan.headers.CStringAtRva(std::uint64_t{thunk.hintNameRva} + 2);
    if (!name) return std::nullopt;
    return ImportedItem{ExportKey::ByName(*name), "-> " + std::string(*name)};
}

// Reports the finding for one import slot, unless it is dropped as homonymous.
void ReportImport(const ModuleScan& scan, const TModule& exporter, std::string_view library, const ImportedItem& item,
                  std::uint64_t expected, std::uint64_t value, std::uint64_t slotRva) {
    auto hook = scan.NewHook(hkIAT);
    hook->Rva = expected;
    hook->Address = exporter.Base + expected;
    hook->Destination = value;
    hook->Size = scan.PointerSize();
    hook->RestoreAddress = scan.module.Base + slotRva;
    hook->RestoreData = hook->Address;
    std::string suffix;
    if (const TModule* region = scan.process.Modules.FindByAddress(value)) {
        if (SameNameIgnoringCase(region->Name, exporter.Name)) {
            if (!TreatHomonymous) return;
            suffix = "[homonymous]";
        }
        hook->InfoText = Format("0x%x -> 0x%x [%s]", hook->Address, hook->Destination, region->Name);
    } else {
        hook->InfoText = Format("0x%x -> 0x%x (unknown_allocated_page)", hook->Address, hook->Destination);
    }
    hook->TypeText = (exporter.Contains(value) ? "IAT - Local (Hidden)" : "IAT - Intermodular") + suffix;
    hook->ObjectText = Format("[%d]%s!%s->IMPORTS(%s)%s", scan.process.Pid, scan.process.Name, scan.module.Name, library,
                              item.text);
    scan.Report(std::move(hook));
}

// Walks one descriptor's lookup and address tables in step; the number of findings.
std::int32_t ScanDescriptor(const ModuleScan& scan, ExportResolver& resolver, const pe::ImportDescriptor& descriptor,
                            const TModule& exporter, std::string_view library) {
    const std::uint32_t step = scan.PointerSize();
    const std::uint32_t lookupRva =
        descriptor.TimeDateStamp == pe::kBoundImportStamp ? descriptor.OriginalFirstThunk : descriptor.FirstThunk;
    std::int32_t findings = 0;
    for (std::uint64_t index = 0;; ++index) {
        const auto lookup = ReadPointer(scan.clean, lookupRva + index * step, step);
        const std::uint64_t slotRva = descriptor.FirstThunk + index * step;
        const auto value = ReadPointer(scan.copy, slotRva, step);
        if (!lookup || !value || *lookup == 0 || *value == 0) return findings;
        // An image nobody bound (mapped without the loader) still holds the file's own
        // thunks: nothing was redirected there.
        if (descriptor.TimeDateStamp != pe::kBoundImportStamp && ReadPointer(scan.clean, slotRva, step) == *value) continue;
        const auto item = ItemOf(*lookup, scan);
        const std::uint64_t expected = item ? resolver.ResolveExportRva(item->key, scan.process.Modules, exporter) : 0;
        const std::uint64_t actual = *value - exporter.Base;
        if (actual == expected || expected == 0 || actual == 0) continue;
        const std::size_t before = scan.process.Hooks->Count();
        ReportImport(scan, exporter, library, *item, expected, *value, slotRva);
        if (scan.process.Hooks->Count() != before) ++findings;
    }
}

}  // namespace

std::int32_t ScanImports(const ModuleScan& scan, ExportResolver& resolver) {
    const std::uint32_t directory = scan.headers.Directory(pe::kImportDirectory).VirtualAddress;
    if (directory == 0) return 0;
    std::int32_t findings = 0;
    for (std::uint64_t offset = directory;; offset += sizeof(pe::ImportDescriptor)) {
        const auto clean = pe::ByteView(scan.clean).Read<pe::ImportDescriptor>(offset);
        const auto copy = pe::ByteView(scan.copy).Read<pe::ImportDescriptor>(offset);
        if (!clean || !copy || clean->FirstThunk == 0 || clean->Name == 0 || copy->FirstThunk == 0 || copy->Name == 0)
            break;
        const auto library = pe::ByteView(scan.clean).CString(clean->Name);
        const auto libraryInCopy = pe::ByteView(scan.copy).CString(clean->Name);
        if (!library || library->empty() || !libraryInCopy || libraryInCopy->empty()) {
            LogErrorFmt("[IAT-Scan] Bad Read-Ptr in %s", scan.module.Name);
            continue;
        }
        const TModule* exporter = scan.process.Modules.FindByFileName(*library);
        if (exporter == nullptr) continue;
        findings += ScanDescriptor(scan, resolver, *clean, *exporter, *library);
    }
    return findings;
}

}  // namespace corvalent
