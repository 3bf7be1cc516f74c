#include "engine/scan_driver.h"

#include <algorithm>
#include <utility>

#include "core/activity.h"
#include "core/log.h"
#include "core/options.h"
#include "engine/api_set_check.h"
#include "discovery/module_list.h"
#include "engine/code_protection.h"
#include "engine/data_pointer_scan.h"
#include "engine/export_scan.h"
#include "engine/guard_pages.h"
#include "engine/guard_pointers.h"
#include "engine/import_scan.h"
#include "engine/loader_slots.h"
#include "engine/module_scan.h"
#include "engine/patch_scan.h"
#include "engine/shared_pages.h"
#include "engine/technique_labels.h"
#include "engine/uncompared_sections.h"
#include "engine/vtable_trace.h"
#include "pe/code_ranges.h"
#include "pe/delay_imports.h"
#include "pe/image_layout.h"
#include "target/region_reader.h"

namespace corvalent {
namespace {

bool IsComparedKind(const TModule& module) { return module.Kind == mkModule || module.Kind == mkHiddenImage; }

void AddGap(TProcess& process, const TModule& module, TGapReason reason, std::uint64_t rva = 0, std::uint64_t size = 0,
            std::uint32_t protect = 0) {
    process.Coverage.Add({&module, rva, size, reason, protect});
}

bool FileFound(TProcess& process, const TModule& module, const TargetAccess& system) {
    if (system.FileExists(module.Path)) return true;
    LogErrorFmt("The file of %s was not found at %s: it is not compared", module.Name, module.Path);  // gone since it was loaded
    AddGap(process, module, grFileMissing);
    return false;
}

// The image as mapped: its allocation, whatever size the loader's entry
// claims (a hook can shorten it to hide code, or stretch it to make the copy fail).
std::uint64_t ImageSpan(TProcess& process, TModule& module, std::span<const MemoryRegion> regions) {
    const std::uint64_t allocated = regions.empty() ? 0 : regions.back().base + regions.back().size - module.Base;
    if (allocated == 0 || allocated == module.Size) return module.Size;
    LogErrorFmt("The loader's entry gives %s a size of 0x%x, but its image spans 0x%x in memory: the image is read as mapped",
                module.Name, module.Size, allocated);
    if (allocated > module.Size) process.Modules.Grow(module, allocated - module.Size);
    return allocated;
}

// What of the module no scanner compares, from its clean image; nothing
// when there is no clean image to tell.
std::vector<OffsetRange> UncomparedParts(const TModule& module) {
    if (!module.CleanImage) return {};
    const pe::ByteView image(module.CleanImage->Bytes());
    const auto headers = pe::PeImage::Parse(image, pe::Layout::Image);
    return headers ? UncomparedSections(*headers, image) : std::vector<OffsetRange>{};
}

// Whether the target's headers, as copied, send a scanner into what was left out.
bool CopyLeadsIntoLeftOut(const MemoryCopy& copy, std::span<const OffsetRange> leftOut) {
    const pe::ByteView bytes(copy.Bytes());
    const auto headers = pe::PeImage::Parse(bytes, pe::Layout::Image);
    return !headers || LeadsInto(leftOut, *headers, bytes);
}

void ReadModule(TProcess& process, TModule& module, ProcessHandle& handle) {
    std::vector<OffsetRange> uncompared = UncomparedParts(module);
    const std::vector<MemoryRegion> regions = ImageRegions(handle, module.Base);
    const auto headers = module.CleanImage
                             ? pe::PeImage::Parse(pe::ByteView(module.CleanImage->Bytes()), pe::Layout::Image)
                             : std::nullopt;
    if (headers) CheckCodeProtection(process, module, *headers, regions);
    const std::uint64_t span = ImageSpan(process, module, regions);
    // Only an image mapped as large as its file lays it out can be filled from the clean image.
    const bool cleanImageUsable =
        SkipUnwrittenPages && headers && headers->SizeOfImage() != 0 && span == pe::PageUp(headers->SizeOfImage());
    std::vector<OffsetRange> shared = PagesSharedWithFile(handle, module, span, regions, cleanImageUsable);
    RegionCopy copy =
        ReadTargetRegionAround(handle, process.Ref(), module.Base, span, false, UnionOfRanges(uncompared, shared), regions);
    if (copy.bytes && !uncompared.empty() && CopyLeadsIntoLeftOut(*copy.bytes, uncompared)) {
        uncompared.clear();
        shared.clear();
        copy = ReadTargetRegionAround(handle, process.Ref(), module.Base, span, false, {}, regions);
    }
    module.SharedWithFile = std::move(shared);
    module.MemCopy = std::move(copy.bytes);
    module.Unread = std::move(copy.unread);
    if (!module.MemCopy) {
        AddGap(process, module, grReadFailed);
        return;
    }
    for (const UnreadRange& range : module.Unread) {
        const TGapReason reason = GapReasonOf(range.cause);
        LogErrorFmt("%s+0x%x [0x%x bytes, protection 0x%x] cannot be read (%s): it is not compared", module.Name,
                    range.offset, range.size, range.protect, GapReasonText(reason));
        AddGap(process, module, reason, range.offset, range.size, range.protect);
    }
    for (const OffsetRange& range : uncompared) module.Unread.push_back({range.offset, range.size, 0, UnreadCause::LeftOut});
}

void ReadingPhase(TProcess& process, Environment& environment) {
    TargetAccess& system = environment.system;
    const auto handle = system.OpenProcess(process.Pid, access::kProcessQueryInformation | access::kProcessVmRead);
    if (!handle) {
        LogErrorFmt("Error opening [%d] %s for reading...", process.Pid, process.Name);
        process.Coverage.Add({nullptr, 0, 0, grProcessNotOpened});
        return;
    }
    for (const auto& entry : process.Modules) {
        if (StopRequested()) return;
        TModule& module = *entry;
        SetStatusTextFmt("Reserving Space for %s", DescribeAddress(process, module.Base, false, false));
        if (!IsComparedKind(module)) continue;
        module.HugePatch = false;  // each scan judges the module anew
        module.ChangedRuns = 0;
        module.ChangedBytes = 0;
        if (!FileFound(process, module, system)) continue;
        module.CleanImage = environment.cleanImages != nullptr ? environment.cleanImages->Find(module, system) : nullptr;
        if (!module.CleanImage) {
            // The stamp before the mapping: a write in between makes the image unkept, never mislabelled.
            const auto stamp = environment.cleanImages != nullptr ? system.StampOf(module.Path) : std::nullopt;
            TGapReason unmapped = grCleanImageUnmapped;
            if (auto view = MapCleanImage(module, system, &unmapped)) {
                module.CleanImage = std::make_shared<TCleanImage>(std::move(view), stamp);
            } else {
                AddGap(process, module, unmapped);
            }
        }
        ReadModule(process, module, *handle);
    }
}

// The clean image's bytes of [offset, offset + size) into the copy, as far as both reach.
void CopyCleanBytes(std::span<std::uint8_t> copy, std::span<const std::uint8_t> clean, std::uint64_t offset,
                    std::uint64_t size) {
    if (offset >= copy.size()) return;
    const std::uint64_t end = std::min<std::uint64_t>({offset + size, copy.size(), clean.size()});
    if (end > offset)
        std::copy(clean.begin() + static_cast<std::ptrdiff_t>(offset), clean.begin() + static_cast<std::ptrdiff_t>(end),
                  copy.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Bytes the scan could not read compare as clean: they are left out, not
// guessed at. Parts left out because no scanner compares them stay zero.
void CoverUnreadBytes(TModule& module, std::span<const std::uint8_t> clean) {
    for (const UnreadRange& range : module.Unread)
        if (!range.LeftOut()) CopyCleanBytes(module.MemCopy->Bytes(), clean, range.offset, range.size);
}

// The clean image's headers, when it is a complete image to compare with.
std::optional<pe::PeImage> CleanHeaders(const TModule& module) {
    if (!module.MemCopy || !module.CleanImage) return std::nullopt;
    auto headers = pe::PeImage::Parse(pe::ByteView(module.CleanImage->Bytes()), pe::Layout::Image);
    if (!headers || headers->SizeOfImage() == 0) return std::nullopt;
    return headers;
}

// Pages the process never wrote hold what the file's section holds: the
// clean image relocated to the module's base. They are filled before any
// module is compared, as every scanner may look into any module's copy.
void FillPagesSharedWithFile(TProcess& process) {
    for (const auto& entry : process.Modules) {
        TModule& module = *entry;
        if (module.SharedWithFile.empty()) continue;
        const auto headers = CleanHeaders(module);
        if (!headers) continue;  // no copy: nothing was read, nothing is compared
        module.CleanImage->Relocate(*headers, module.Base);
        for (const OffsetRange& range : module.SharedWithFile)
            CopyCleanBytes(module.MemCopy->Bytes(), module.CleanImage->Bytes(), range.offset, range.size);
    }
}

// Without shared images, `spareRelocations` lends its storage to each
// module's list in turn: the lists of a large process add up to far more
// than the largest one.
void CompareModule(TProcess& process, TModule& module, const ScanSwitches& switches, Environment& environment,
                   ExportResolver& resolver, TargetPointerReader& target, pe::TRelocList& spareRelocations) {
    const auto headers = CleanHeaders(module);
    if (!headers) return;
    const disasm::Disassembler disassembler(headers->Is64() ? disasm::CodeMode::x86_64 : disasm::CodeMode::x86_32);
    const std::span<const std::uint8_t> view = module.CleanImage->Bytes();
    const bool codeScans = switches.Patches || switches.VTables;

    // Delay-load thunks are absolute addresses: the import scans compare relocated values too.
    std::vector<pe::DirectoryRange> directories;
    if (codeScans || switches.IAT) {
        // A shared image, or one whose unwritten pages filled the copy, is relocated already.
        if (!module.CleanImage->Relocated()) module.CleanImage->Relocate(*headers, module.Base, std::move(spareRelocations));
        if (environment.cleanImages != nullptr) environment.cleanImages->Keep(module);
        module.Relocations = &module.CleanImage->Relocations();
        directories = pe::BuildDirectoryList(*headers);
    }
    CoverUnreadBytes(module, view);
    const std::vector<pe::DelayImportedModule> delayImports = DelayImportsOf(*headers, module);
    const std::vector<std::uint64_t> loaderFilledSlots = LoaderFilledSlots(*headers, module, delayImports);
    const ModuleScan scan{process,      module, environment,       view, module.MemCopy->Bytes(), *headers,
                          disassembler, target, loaderFilledSlots, resolver.ApiSets()};

    if (switches.IAT) {
        SetStatusTextFmt("IAT Scan for [%d]%s->\"%s\"", process.Pid, process.Name, module.Name);
        ScanImports(scan, resolver);
        ScanDelayImports(scan, resolver, delayImports);
    }
    if (switches.EAT) {
        SetStatusTextFmt("EAT Scan for [%d]%s->\"%s\"", process.Pid, process.Name, module.Name);
        ScanExports(scan);
    }
    if (codeScans) {
        if (switches.Patches) SetStatusTextFmt("Getting patches for [%d]%s->\"%s\"", process.Pid, process.Name, module.Name);
        const bool pointerScans = switches.VTables || switches.DataPointers;
        if (pointerScans) ScanGuardPointers(scan);
        for (const pe::SectionHeader& section : headers->Sections()) {
            const auto ranges =
                IsCodeSection(section)
                    ? pe::SplitSection(section.VirtualAddress, section.SizeOfRawData, directories, headers->SizeOfImage())
                    : std::vector<pe::CodeRange>{};
            if (pointerScans) ScanDataPointers(scan, section, ranges);
            for (const pe::CodeRange& range : ranges) {
                PatchScan(scan, range.start, range.length);
                if (!switches.VTables) continue;
                SetStatusTextFmt("Tracing VTable-Calls [%d]%s->\"%s\"::0x%x [Size: %d]", process.Pid, process.Name,
                                 module.Name, range.start, range.length);
                TraceVTableCalls(scan, range.start, range.length);
            }
        }
    }
    if (module.HugePatch) ReportHugePatch(scan);
    module.Relocations = nullptr;
    if (environment.cleanImages == nullptr) spareRelocations = module.CleanImage->TakeRelocations();
}

}  // namespace

std::unique_ptr<CleanImageView> MapCleanImage(const TModule& module, TargetAccess& system, TGapReason* why) {
    MapFailure failure;
    auto view = system.MapCleanImage(module.Path, failure);
    if (view) return view;
    if (why != nullptr) {
        *why = !failure.fileOpened ? grFileMissing : failure.readOnly ? grCleanImageReadOnly : grCleanImageUnmapped;
    }
    if (!failure.fileOpened) {
        LogErrorFmt("The file of %s cannot be opened at %s: it is not compared", module.Name, module.Path);
    } else if (!NtSuccess(failure.sectionStatus)) {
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
    // The listing walked the address space moments before, in the same pass:
    // the guards it saw are those a walk of the guard scan's own would see (a
    // guard the target sets after it is as unseen as one set just after a
    // later walk). It serves this scan only: a later scan of the same listing
    // walks again.
    const std::optional<std::vector<MemoryRegion>> walkedGuards = std::exchange(process.WalkedGuards, std::nullopt);
    {
        // Threads stay suspended only while the modules are read.
        TargetReadScope scope(system, process.Ref(), TempSuspend);
        ReadingPhase(process, environment);
    }
    FillPagesSharedWithFile(process);
    // Reading lifts no guard, so the guards found are the target's own.
    if (switches.GuardPages && !StopRequested())
        ScanGuardPages(process, system, walkedGuards ? &*walkedGuards : nullptr);

    const auto compared = [](const TModule& module) { return IsComparedKind(module) && module.CleanImage && module.MemCopy; };
    const bool anyModule = std::any_of(process.Modules.begin(), process.Modules.end(),
                                       [&](const auto& entry) { return compared(*entry); });
    ExportResolver resolver(anyModule && !StopRequested() ? CheckApiSetMap(process, environment) : std::nullopt);
    TargetPointerReader target(system, process.Ref());
    pe::TRelocList spareRelocations;
    for (const auto& entry : process.Modules) {
        if (StopRequested()) break;
        if (compared(*entry)) CompareModule(process, *entry, switches, environment, resolver, target, spareRelocations);
    }
    if (StopRequested()) process.Coverage.Add({nullptr, 0, 0, grStopped});
    LabelFindings(process, environment);
    return anyModule ? static_cast<std::int32_t>(process.Hooks->Count()) : 0;
}

}  // namespace corvalent
