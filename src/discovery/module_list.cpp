#include "discovery/module_list.h"

#include "core/activity.h"
#include "core/log.h"
#include "core/options.h"
#include "discovery/exports.h"
#include "discovery/loader_list.h"
#include "target/path_normalization.h"

namespace corvalent {
namespace {

constexpr std::uint32_t kLoaderDataAccess =
    access::kProcessQueryInformation | access::kProcessVmRead | access::kProcessVmOperation;

// The modules one loader lists, with the word size of their code.
struct ModuleLayer {
    std::vector<ModuleEntry> entries;
    bool is64 = false;
    bool wow64Program = false;  // the 32-bit program of a WOW64 process seen from a 64-bit tool
};

void AddLayerModules(const ModuleLayer& layer, TProcess& process, const Environment& environment) {
    const std::string imagePath = UpperAscii(process.ImagePath);
    for (const ModuleEntry& entry : layer.entries) {
        ProcessPendingMessages();
        // The 64-bit loader of a WOW64 process lists the program's image too: it is listed once.
        if (layer.is64 && process.IsWow64 && process.Modules.HasBase(entry.base)) continue;
        auto module = std::make_unique<TModule>();
        module->Owner = &process;
        module->Name = entry.name;
        module->Path = NormalizeModulePath(entry.path, environment.directories);
        if (layer.wow64Program) module->Path = Wow64FilePath(module->Path, environment.directories);
        module->Base = entry.base;
        module->Size = entry.size;
        module->Kind = mkModule;
        module->Is64Bit = layer.is64;
        module->IsMainImage = !imagePath.empty() && UpperAscii(module->Path) == imagePath;
        process.Modules.Add(std::move(module));
    }
}

// Both loader lists of a WOW64 process seen from a 64-bit tool, read from its
// memory: the system's module snapshot of such a process is not to be
// relied on (Wine refuses it). The program's 32-bit list must be read; the
// 64-bit one beneath it may be missing (Wine keeps none), and an image that
// cannot be listed from it is still found by the address-space walk.
std::optional<std::vector<ModuleLayer>> ReadWow64Layers(const TProcess& process, TargetAccess& system) {
    const auto handle = system.OpenProcess(process.Pid, access::kProcessQueryInformation | access::kProcessVmRead);
    if (!handle) return std::nullopt;
    const auto programData = ProgramLoaderData(*handle, true);
    const auto program = programData ? ReadLoaderList(*handle, *programData, false) : std::nullopt;
    if (!program) return std::nullopt;
    std::vector<ModuleLayer> layers{{program->modules, false, true}};
    if (!program->complete)
        LogErrorFmt("The 32-bit loader list of [%d] %s ends at an entry that cannot be read", process.Pid, process.Name);
    const auto systemData = handle->LoaderDataAddress();
    if (!systemData || *systemData == 0) return layers;
    const auto systemLayer = ReadLoaderList(*handle, *systemData, true);
    if (!systemLayer || !systemLayer->complete)
        LogErrorFmt("The 64-bit loader list of [%d] %s cannot be read to its end", process.Pid, process.Name);
    if (systemLayer) layers.push_back({systemLayer->modules, true, false});
    return layers;
}

// The process's modules as its loaders list them: the module snapshot, or
// for a WOW64 process seen from a 64-bit tool its two loader lists.
std::optional<std::vector<ModuleLayer>> TakeModuleSnapshot(const TProcess& process, TargetAccess& system) {
    if (HasWow64Layer(process, system)) return ReadWow64Layers(process, system);
    auto entries = system.ModuleSnapshot(process.Pid);
    if (!entries) return std::nullopt;
    return std::vector<ModuleLayer>{{std::move(*entries), process.Is64Bit, false}};
}

std::int32_t AddSnapshot(const std::vector<ModuleLayer>& layers, TProcess& process, const Environment& environment) {
    for (const ModuleLayer& layer : layers) AddLayerModules(layer, process, environment);
    return static_cast<std::int32_t>(process.Modules.Count());
}

// Lifts PAGE_GUARD from the region holding the process's loader data (of the
// program's layer) for the time of a module snapshot, suspending the process
// when the option says so.
class LoaderDataGuardLift {
public:
    LoaderDataGuardLift(TargetAccess& system, std::uint32_t pid, bool wow64Layer) : system_(system), pid_(pid) {
        const auto handle = system.OpenProcess(pid, kLoaderDataAccess);
        if (!handle) return;
        const auto loaderData = ProgramLoaderData(*handle, wow64Layer);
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
    std::optional<std::vector<ModuleLayer>> layers;
    {
        std::optional<LoaderDataGuardLift> lift;
        if (TempUnprotect) lift.emplace(environment.system, process.Pid, HasWow64Layer(process, environment.system));
        layers = TakeModuleSnapshot(process, environment.system);
    }
    if (!layers) {
        LogErrorFmt("Error creating module-snapshot for [%d] %s (2)", process.Pid, process.Name);
        return;
    }
    AddSnapshot(*layers, process, environment);
}

}  // namespace

std::int32_t GetModules(TProcess& process, Environment& environment) {
    process.Modules.Clear();
    process.WalkedGuards.reset();  // the walk of the entries just cleared
    LogStepFmt("Getting Modules for [%d] %s", process.Pid, process.Name);
    if (process.Pid == 0) return -1;
    // A 32-bit build would give a wrong picture of a 64-bit process.
    if (!ToolExamines(process, environment.system)) {
        LogErrorFmt("[%d] %s is a 64-bit process: this 32-bit build lists and scans 32-bit processes only", process.Pid,
                    process.Name);
        return -1;
    }
    const auto layers = TakeModuleSnapshot(process, environment.system);
    if (!layers) {
        LogErrorFmt("Error creating module-snapshot for [%d] %s (1)", process.Pid, process.Name);
        GetModulesRetry(process, environment);
        return 0;
    }
    return AddSnapshot(*layers, process, environment);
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
