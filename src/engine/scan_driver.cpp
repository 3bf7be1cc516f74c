#include "engine/scan_driver.h"

#include "core/activity.h"
#include "core/log.h"
#include "core/options.h"
#include "discovery/module_list.h"
#include "engine/export_scan.h"
#include "engine/guard_pages.h"
#include "engine/import_scan.h"
#include "engine/module_scan.h"
#include "engine/patch_scan.h"
#include "engine/vtable_trace.h"
#include "pe/code_ranges.h"

namespace corvalent {
namespace {

bool TakesPart(const TModule& module, const TargetAccess& system) {
    if (module.Kind != mkModule && module.Kind != mkHiddenImage) return false;
    if (system.FileExists(module.Path)) return true;
    // Gone since it was loaded, or a path the ANSI code page cannot spell ("?" in place of a character).
    LogErrorFmt("The file of %s was not found at %s: it is not compared", module.Name, module.Path);
    return false;
}

void ReadingPhase(TProcess& process, Environment& environment) {
    TargetAccess& system = environment.system;
    for (const auto& entry : process.Modules) {
        if (StopRequested()) return;
        TModule& module = *entry;
        SetStatusTextFmt("Reserving Space for %s", DescribeAddress(process, module.Base, false, false));
        if (!TakesPart(module, system)) continue;
        module.HugePatch = false;  // each scan judges the module anew
        module.MemCopy = ReadTargetRegion(system, process.Ref(), module.Base, module.Size);
        module.CleanImage = MapCleanImage(module, system);
    }
}

// The clean image's headers, when it is a complete image to compare with.
std::optional<pe::PeImage> CleanHeaders(const TModule& module) {
    if (!module.MemCopy || !module.CleanImage) return std::nullopt;
    auto headers = pe::PeImage::Parse(pe::ByteView(module.CleanImage->Bytes()), pe::Layout::Image);
    if (!headers || headers->SizeOfImage() == 0) return std::nullopt;
    return headers;
}

void CompareModule(TProcess& process, TModule& module, const ScanSwitches& switches, Environment& environment,
                   ExportResolver& resolver, TargetPointerReader& target) {
    const auto headers = CleanHeaders(module);
    if (!headers) return;
    const disasm::Disassembler disassembler(headers->Is64() ? disasm::CodeMode::x86_64 : disasm::CodeMode::x86_32);
    const std::span<std::uint8_t> view = module.CleanImage->Bytes();
    const ModuleScan scan{process, module, environment, view, module.MemCopy->Bytes(), *headers, disassembler, target};
    const bool codeScans = switches.Patches || switches.VTables;

    std::vector<pe::DirectoryRange> directories;
    if (codeScans) {
        module.Relocations = std::make_unique<pe::TRelocList>();
        pe::RelocateCleanImage(pe::MutableByteView(view), *headers, module.Base, *module.Relocations);
        directories = pe::BuildDirectoryList(*headers);
    }
    if (switches.IAT) {
        SetStatusTextFmt("IAT Scan for [%d]%s->\"%s\"", process.Pid, process.Name, module.Name);
        ScanImports(scan, resolver);
    }
    if (switches.EAT) {
        SetStatusTextFmt("EAT Scan for [%d]%s->\"%s\"", process.Pid, process.Name, module.Name);
        ScanExports(scan);
    }
    if (codeScans) {
        if (switches.Patches) SetStatusTextFmt("Getting patches for [%d]%s->\"%s\"", process.Pid, process.Name, module.Name);
        for (const pe::SectionHeader& section : headers->Sections()) {
            if (switches.VTables || switches.DataPointers) ScanDataPointers(scan, section);
            const bool code = (section.Characteristics & pe::kSectionCode) && !(section.Characteristics & pe::kSectionWrite);
            if (!code) continue;
            const auto ranges =
                pe::SplitSection(section.VirtualAddress, section.SizeOfRawData, directories, headers->SizeOfImage());
            for (const pe::CodeRange& range : ranges) {
                PatchScan(scan, range.start, range.length);
                if (!switches.VTables) continue;
                SetStatusTextFmt("Tracing VTable-Calls [%d]%s->\"%s\"::0x%x [Size: %d]", process.Pid, process.Name,
                                 module.Name, range.start, range.length);
                TraceVTableCalls(scan, range.start, range.length);
            }
        }
        module.Relocations.reset();
    }
}

}  // namespace

std::unique_ptr<CleanImageView> MapCleanImage(const TModule& module, TargetAccess& system) {
    MapFailure failure;
    auto view = system.MapCleanImage(module.Path, failure);
    if (view) return view;
    if (!NtSuccess(failure.sectionStatus)) {
        LogErrorFmt("Failed mapping: %s", module.Path);
        LogErrorFmt("(NtCreateSection) Native Error [0x%.8x]", static_cast<std::uint32_t>(failure.sectionStatus));
    } else if (!NtSuccess(failure.viewStatus)) {
        LogErrorFmt("(NtMapViewOfSection) Native Error [0x%.8x]", static_cast<std::uint32_t>(failure.viewStatus));
    } else if (failure.readOnly) {
        LogErrorFmt("The clean image of %s cannot be made writable: it is not compared", module.Path);
    }
    return nullptr;
}

std::int32_t ScanProcess(TProcess& process, const ScanSwitches& switches, Environment& environment) {
    TargetAccess& system = environment.system;
    bool suspendedEveryThread = false;
    {
        // Threads stay suspended and guards lifted only while the modules are read.
        TargetReadScope scope(system, process.Ref(), TempSuspend, TempUnprotect);
        ReadingPhase(process, environment);
        suspendedEveryThread = scope.Finish();
    }
    if (TempSuspend && suspendedEveryThread && switches.GuardPages) ScanGuardPages(process, system);

    ExportResolver resolver;
    TargetPointerReader target(system, process.Ref());
    bool anyModule = false;
    for (const auto& entry : process.Modules) {
        if (StopRequested()) break;
        if (!TakesPart(*entry, system)) continue;
        anyModule = true;
        CompareModule(process, *entry, switches, environment, resolver, target);
    }
    return anyModule ? static_cast<std::int32_t>(process.Hooks->Count()) : 0;
}

}  // namespace corvalent
