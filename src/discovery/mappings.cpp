#include "discovery/mappings.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/activity.h"
#include "core/crc32.h"
#include "core/log.h"
#include "pe/pe_image.h"
#include "target/path_normalization.h"

namespace corvalent {
namespace {

constexpr std::uint32_t kMappingAccess = access::kProcessQueryInformation | access::kProcessVmRead;

// The regions of the address space, from address 0 up: one walk serves every
// kind of entry (under Wine each query is a round trip through the server).
std::vector<MemoryRegion> AddressSpace(ProcessHandle& handle) {
    std::vector<MemoryRegion> regions;
    for (std::uint64_t address = 0;;) {
        const auto region = handle.Query(address);
        if (!region || region->size == 0) break;
        ProcessPendingMessages();
        SetStatusTextFmt("Probing [0x%x]", address);
        const std::uint64_t next = region->base + region->size;
        regions.push_back(*region);
        if (next <= address) break;  // a wrapped address space ends the walk
        address = next;
    }
    return regions;
}

std::string_view FileNamePart(std::string_view path) {
    const auto separator = path.find_last_of("\\:");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

void AddMapping(const MemoryRegion& region, ProcessHandle& handle, TProcess& process, Environment& environment,
                const DosDeviceMap& devices) {
    auto module = std::make_unique<TModule>();
    module->Owner = &process;
    const auto deviceName = handle.MappedFileName(region.allocationBase);
    module->Path = deviceName ? devices.ToDosPath(*deviceName) : std::string();
    module->IsMainImage = !process.ImagePath.empty() && UpperAscii(module->Path) == UpperAscii(process.ImagePath);
    const bool pagefile = module->Path.empty() || module->Path == "?";
    module->Name = pagefile ? std::string("<Pagefile backed>") : std::string(FileNamePart(module->Path));
    module->Base = region.allocationBase;
    module->Size = region.size;
    module->Is64Bit = process.Is64Bit;

    if (region.type == memory::kImage) {
        module->Kind = mkHiddenImage;
        module->Info = "Mapped Image (No LDR Information)";
        std::optional<std::vector<std::uint8_t>> bytes;
        if (!pagefile && environment.system.FileExists(module->Path)) {
            bytes = environment.system.ReadWholeFile(module->Path);
        } else {
            module->Name = "[unknown_image]";
        }
        module->Crc = bytes ? ComputeCrc32(*bytes) : 0;
        if (bytes) {
            // A WOW64 process maps images of either word size.
            if (const auto headers = pe::PeImage::Parse(pe::ByteView(*bytes), pe::Layout::File))
                module->Is64Bit = headers->Is64();
            environment.database.AttachExports(*module, module->Crc, *bytes);
        }
    } else if (pagefile) {
        module->Kind = mkPagefile;
        module->Info = "Pagefile region";
    } else {
        module->Kind = mkMappedFile;
        module->Info = "Regular Mapped File";
    }
    process.Modules.Add(std::move(module));
}

bool IsPlainExecuteProtection(std::uint32_t protect) {
    return protect == memory::kExecuteReadWrite || protect == memory::kExecuteWriteCopy ||
           protect == memory::kExecuteRead || protect == memory::kExecute;
}

// The guarded regions of the walk: the guard-page scan that follows judges from them.
std::vector<MemoryRegion> GuardedRegions(const std::vector<MemoryRegion>& regions) {
    std::vector<MemoryRegion> guarded;
    std::copy_if(regions.begin(), regions.end(), std::back_inserter(guarded),
                 [](const MemoryRegion& region) { return (region.protect & memory::kGuard) != 0; });
    return guarded;
}

}  // namespace

std::int32_t GetMappings(TProcess& process, Environment& environment) {
    LogStepFmt("Getting Mappings for [%d] %s", process.Pid, process.Name);
    process.WalkedGuards.reset();
    if (process.Pid == 0) return 0;
    const auto handle = environment.system.OpenProcess(process.Pid, kMappingAccess);
    if (!handle) {
        LogErrorFmt("Error getting file mappings for [%d] %s", process.Pid, process.Name);
        return 0;
    }
    const DosDeviceMap devices = DosDeviceMap::Read(environment.system);

    const std::vector<MemoryRegion> regions = AddressSpace(*handle);
    process.WalkedGuards = GuardedRegions(regions);
    std::int32_t added = 0;
    for (const MemoryRegion& region : regions) {
        if (region.type != memory::kImage && region.type != memory::kMapped) continue;
        if (TModule* existing = process.Modules.FindByBase(region.allocationBase)) {
            // An image without a loader entry grows region by region to its full size.
            if (region.type == memory::kImage && existing->Kind == mkHiddenImage) process.Modules.Grow(*existing, region.size);
            continue;
        }
        AddMapping(region, *handle, process, environment, devices);
        ++added;
    }

    for (const MemoryRegion& region : regions) {
        if (region.type != memory::kPrivate || !IsPlainExecuteProtection(region.protect)) continue;
        if (process.Modules.HasBase(region.base)) continue;
        auto module = std::make_unique<TModule>();
        module->Owner = &process;
        module->Base = region.base;
        module->Name = Format("$exR%x", region.base);
        module->Size = region.size;
        module->Info = "[ex]ecutable [R]egion";
        module->Kind = mkExecRegion;
        module->Is64Bit = process.Is64Bit;
        process.Modules.Add(std::move(module));
    }
    return added;
}

}  // namespace corvalent
