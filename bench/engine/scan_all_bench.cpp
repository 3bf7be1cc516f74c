// Scanning a machine: several simulated 64-bit processes that load the same
// commonly used Wine DLLs (most at the same bases, as in one boot), scanned
// with one module database, one after the other with and without sharing
// their clean images and several at once sharing them, against one
// process's scan.
// The findings of the run are checked against those of each process alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "core/ordered_work.h"
#include "discovery/module_list.h"
#include "engine/scan_driver.h"
#include "support/silent_log_sink.h"
#include "support/simulated_loader.h"
#include "support/wine_pe_files.h"

#include "resident_memory.h"

namespace corvalent {
namespace {

using benchmarks::ResetPeakResidentSet;
using benchmarks::StatusBytes;

constexpr std::uint32_t kFirstPid = 1000;

struct Machine {
    testing::SimulatedSystem system;
    std::vector<std::uint32_t> pids;
    std::uint64_t imageBytes = 0;  // of one process
};

// `count` processes of the common DLLs; every fourth one loads version.dll
// first, so that what follows it lies at other bases.
Machine& MachineOf(int count) {
    static std::map<int, std::unique_ptr<Machine>> machines;
    auto& machine = machines[count];
    if (machine) return *machine;
    machine = std::make_unique<Machine>();
    machine->system.tool64 = true;
    for (int k = 0; k < count; ++k) {
        const std::uint32_t pid = kFirstPid + static_cast<std::uint32_t>(k);
        auto& sim = machine->system.AddProcess(pid, Format("program%d.exe", k));
        sim.threads = {{.id = pid * 10}};
        testing::SimulatedLoader loader(machine->system, sim, true);
        if (k % 4 == 3) loader.LoadWineDll("version.dll");
        for (const std::string& dll : testing::CommonWineDlls()) loader.LoadWineDll(dll);
        loader.BindAll();
        machine->pids.push_back(pid);
    }
    return *machine;
}

// One process listed and scanned with every switch, as the console program
// does; its findings as text, its scan data released.
std::string ScanOne(Machine& machine, std::uint32_t pid, Environment& environment) {
    TProcess process;
    process.Pid = pid;
    process.Name = machine.system.Process(pid)->name;
    process.Is64Bit = true;
    GetModules(process, environment);
    if (machine.imageBytes == 0)
        for (const auto& module : process.Modules) machine.imageBytes += module->Size;
    StartScan(process);
    ScanProcess(process, {true, true, true, true, true, true}, environment);
    std::string findings;
    for (const auto& hook : *process.Hooks)
        findings += hook->TypeText + "|" + hook->ObjectText + "|" + hook->InfoText + Format("@0x%x\n", hook->Address);
    process.Modules.Clear();
    return findings;
}


// Each process scanned alone, with a module database of its own.
const std::vector<std::string>& AloneFindings(Machine& machine) {
    static std::map<const Machine*, std::vector<std::string>> findings;
    auto& result = findings[&machine];
    if (!result.empty()) return result;
    for (const std::uint32_t pid : machine.pids) {
        TModuleDatabase database;
        Environment environment{machine.system, database, machine.system.directories};
        result.push_back(ScanOne(machine, pid, environment));
    }
    return result;
}

void ScanMachine(benchmark::State& state) {
    static testing::SilentLogSink silent;
    AttachLogSink(&silent);
    Machine& machine = MachineOf(static_cast<int>(state.range(0)));
    const std::vector<std::string>& alone = AloneFindings(machine);
    bool identical = true;
    std::uint64_t peak = 0;
    for (auto _ : state) {
        ResetPeakResidentSet();
        const std::uint64_t before = StatusBytes("VmRSS");
        TModuleDatabase database;
        TCleanImageCache sharedImages;
        Environment environment{machine.system, database, machine.system.directories,
                                state.range(1) != 0 ? &sharedImages : nullptr};
        RunInOrder<std::string>(
            machine.pids.size(), static_cast<std::size_t>(state.range(2)),
            [&](std::size_t k) { return ScanOne(machine, machine.pids[k], environment); },
            [&](std::size_t k, std::string&& findings) { identical = findings == alone[k] && identical; });
        state.counters["kept_images"] = static_cast<double>(sharedImages.Count());
        state.counters["images_mapped"] = static_cast<double>(machine.system.mappedCleanImages.size());
        machine.system.mappedCleanImages.clear();
        const std::uint64_t highest = StatusBytes("VmHWM");
        peak = std::max(peak, highest - std::min(before, highest));
    }
    state.counters["processes"] = static_cast<double>(machine.pids.size());
    state.counters["identical"] = identical ? 1 : 0;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["process_image_MB"] = static_cast<double>(machine.imageBytes) / 1e6;
    AttachLogSink(nullptr);
}

BENCHMARK(ScanMachine)
    ->ArgNames({"processes", "shared", "jobs"})
    ->Args({1, 0, 1})
    ->Args({8, 0, 1})
    ->Args({8, 1, 1})
    ->Args({8, 1, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace corvalent

int main(int argc, char** argv) {
    corvalent::benchmarks::ReturnFreedBlocksToTheSystem();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
