#include "discovery/module_list.h"

#include "core/activity.h"
#include "core/log.h"
#include "core/options.h"
#include "discovery/exports.h"
#include "target/path_normalization.h"

namespace corvalent {
namespace {

constexpr std::uint32_t kLoaderDataAccess =
    access::kProcessQueryInformation | access::kProcessVmRead | access::kProcessVmOperation;

void AddSnapshotModules(const std::vector<ModuleEntry>& entries, TProcess& process, const Environment& environment) {
    const std::string imagePath = UpperAscii(process.ImagePath);
    for (const ModuleEntry& entry : entries) {
        ProcessPendingMessages();
        auto module = std::make_unique<TModule>();
        module->Owner = &process;
        module->Name = entry.name;
        module->Path = NormalizeModulePath(entry.path, environment.directories);
        module->Base = entry.base;
        module->Size = entry.size;
        module->Kind = mkModule;
        module->IsMainImage = !imagePath.empty() && UpperAscii(module->Path) == imagePath;
        process.Modules.Add(std::move(module));
    }
}

// Lifts PAGE_GUARD from the region holding the process's loader data for the
// time of a module snapshot, suspending the process when the option says so.
class LoaderDataGuardLift {
public:
    LoaderDataGuardLift(TargetAccess& system, std::uint32_t pid) : system_(system), pid_(pid) {
        const auto handle = system.OpenProcess(pid, kLoaderDataAccess);
        if (!handle) return;
        const auto loaderData = handle->LoaderDataAddress();
        if (!loaderData) return;
        const auto region = handle->Query(*loaderData);
        if (!region || (region->protect & memory::kGuard) == 0) return;
        if (TempSuspend) suspended_ = SuspendProcessThreads(system, pid);
        if (handle->Protect(region->base, region->size, region->protect & ~memory::kGuard)) lifted_ = *region;
    }
    LoaderDataGuardLift(const LoaderDataGuardLift&) = delete;
    LoaderDataGuardLift& operator=(const LoaderDataGuardLift&) = delete;
    ~LoaderDataGuardLift() {
        if (lifted_) {
            if (const auto handle = system_.OpenProcess(pid_, kLoaderDataAccess))
                handle->Protect(lifted_->base, lifted_->size, lifted_->protect | memory::kGuard);
        }
        suspended_.Resume();
    }

private:
    TargetAccess& system_;
    std::uint32_t pid_;
    std::optional<MemoryRegion> lifted_;
    SuspendedThreads suspended_;
};

void GetModulesRetry(TProcess& process, Environment& environment) {
    LogStepFmt("Retrying Getting Modules for [%d] %s", process.Pid, process.Name);
    std::optional<std::vector<ModuleEntry>> entries;
    {
        std::optional<LoaderDataGuardLift> lift;
        if (TempUnprotect) lift.emplace(environment.system, process.Pid);
        entries = environment.system.ModuleSnapshot(process.Pid);
    }
    if (!entries) {
        LogErrorFmt("Error creating module-snapshot for [%d] %s (2)", process.Pid, process.Name);
        return;
    }
    AddSnapshotModules(*entries, process, environment);
}

}  // namespace

std::int32_t GetModules(TProcess& process, Environment& environment) {
    process.Modules.Clear();
    LogStepFmt("Getting Modules for [%d] %s", process.Pid, process.Name);
    if (process.Pid == 0) return -1;
    // A build lists the processes of its own word size only: the other kind
    // would give a wrong picture (a 32-bit view of a 64-bit process, or the reverse).
    if (environment.system.ToolIs64Bit() && !process.Is64Bit) {
        LogErrorFmt("[%d] %s is a 32-bit process: this 64-bit build lists and scans 64-bit processes only", process.Pid,
                    process.Name);
        return -1;
    }
    if (!environment.system.ToolIs64Bit() && process.Is64Bit) {
        LogErrorFmt("[%d] %s is a 64-bit process: this 32-bit build lists and scans 32-bit processes only", process.Pid,
                    process.Name);
        return -1;
    }
    const auto entries = environment.system.ModuleSnapshot(process.Pid);
    if (!entries) {
        LogErrorFmt("Error creating module-snapshot for [%d] %s (1)", process.Pid, process.Name);
        GetModulesRetry(process, environment);
        return 0;
    }
    AddSnapshotModules(*entries, process, environment);
    return static_cast<std::int32_t>(entries->size());
}

std::string FormatAddress(const TModule& module, std::uint64_t address, bool bracketForm) {
    if (module.Exports != nullptr && address >= module.Base) {
        if (const TExport* entry = module.Exports->FindByRva(address - module.Base))
            return module.Name + "->" + entry->Name;
    }
    const bool is64 = module.Owner != nullptr && module.Owner->Is64Bit;
    if (bracketForm) return module.Name + Format(AddressFormat(" [0x%.8x]", is64), address);
    return module.Name + Format("+0x%x", address - module.Base);
}

std::string DescribeAddress(const TProcess& process, std::uint64_t address, bool noPrefix, bool bracketForm) {
    std::string text = noPrefix ? std::string() : Format("[%d] %s!", process.Pid, process.Name);
    if (const TModule* module = process.Modules.FindByAddress(address)) return text + FormatAddress(*module, address, bracketForm);
    return text + Format(AddressFormat("0x%.8x", process.Is64Bit), address);
}

std::string NameCodeAddress(const TProcess& process, std::uint64_t address) {
    const TModule* module = process.Modules.FindByAddress(address);
    if (module == nullptr) return Format(AddressFormat("0x%.8x", process.Is64Bit), address);
    const std::uint64_t offset = address - module->Base;
    const TExport* nearest = module->Exports != nullptr ? module->Exports->FindNearestAtOrBelow(offset) : nullptr;
    if (nearest == nullptr) return module->Name + Format("+0x%x", offset);
    if (nearest->Rva == offset) return module->Name + "->" + nearest->Name;
    return module->Name + "->" + nearest->Name + Format("+0x%x", offset - nearest->Rva);
}

void ReadModuleMemory(TModule& module, TargetAccess& system) {
    if (module.Owner == nullptr) return;
    const ProcessRef process = module.Owner->Ref();
    TargetReadScope scope(system, process, TempSuspend);
    // Guards are lifted only inside the entry's own range, and never in an image.
    RegionCopy copy = ReadTargetRegionAround(system, process, module.Base, module.Size, TempUnprotect);
    module.MemCopy = std::move(copy.bytes);
    module.Unread = std::move(copy.unread);
}

}  // namespace corvalent
