// A full scan of a simulated process built from every one of Wine's i386
// DLLs, every switch on, against the floor of copying and comparing the same
// bytes once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/log.h"
#include "discovery/module_list.h"
#include "engine/scan_driver.h"
#include "support/api_set_builder.h"
#include "support/silent_log_sink.h"
#include "support/simulated_loader.h"
#include "support/wine_pe_files.h"

#include "resident_memory.h"

namespace corvalent {
namespace {

using benchmarks::ResetPeakResidentSet;
using benchmarks::StatusBytes;


struct SimulatedProcess {
    testing::SimulatedSystem system;
    TModuleDatabase database;
    Environment environment{system, database, system.directories};
    TProcess process;
    std::uint64_t imageBytes = 0;
};


SimulatedProcess& Process() {
    static std::unique_ptr<SimulatedProcess> simulated = [] {
        auto result = std::make_unique<SimulatedProcess>();
        auto& sim = result->system.AddProcess(1234, "demo.exe");
        sim.threads = {{.id = 21}};
        testing::SimulatedLoader loader(result->system, sim, false);
        for (const std::string& path : testing::AllWineDlls(false))
            loader.LoadWineDll(path.substr(path.find_last_of('/') + 1));
        loader.BindAll();
        testing::GiveEveryProcessTheMap(result->system, sim, testing::WineApiSetMap(false));
        result->process.Pid = 1234;
        result->process.Name = "demo.exe";
        GetModules(result->process, result->environment);
        for (const auto& module : result->process.Modules) result->imageBytes += module->Size;
        return result;
    }();
    return *simulated;
}

// Every iteration starts from a process without scan data, as a new scan
// does. The peak is what the scan adds to the resident set at its highest
// (the simulated target's own memory is there before it starts).
void Scan(benchmark::State& state, const ScanSwitches& switches) {
    static testing::SilentLogSink silent;
    AttachLogSink(&silent);
    SimulatedProcess& simulated = Process();
    std::size_t findings = 0;
    std::uint64_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& module : simulated.process.Modules) module->ReleaseScanData();
        StartScan(simulated.process);
        ResetPeakResidentSet();
        const std::uint64_t before = StatusBytes("VmRSS");
        state.ResumeTiming();
        ScanProcess(simulated.process, switches, simulated.environment);
        state.PauseTiming();
        const std::uint64_t highest = StatusBytes("VmHWM");
        peak = std::max(peak, highest - std::min(before, highest));
        state.ResumeTiming();
        findings = simulated.process.Hooks->Count();
    }
    state.counters["modules"] = static_cast<double>(simulated.process.Modules.Count());
    state.counters["image_MB"] = static_cast<double>(simulated.imageBytes) / 1e6;
    state.counters["findings"] = static_cast<double>(findings);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(simulated.imageBytes) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
    state.counters["scan_peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["peak_per_image_byte"] = static_cast<double>(peak) / static_cast<double>(simulated.imageBytes);
    AttachLogSink(nullptr);
}

void FullScan(benchmark::State& state) { Scan(state, {true, true, true, true, true, true}); }
// The same without vtable tracing and data pointers, to show what the tracing costs.
void ScanWithoutVTables(benchmark::State& state) { Scan(state, {true, true, true, false, false, true}); }

// The floor: every module's bytes copied once out of the target and compared
// with a second copy, as the scan must at least do.
void CopyAndCompareFloor(benchmark::State& state) {
    SimulatedProcess& simulated = Process();
    auto& sim = *simulated.system.Process(1234);
    std::vector<std::uint8_t> copy;
    std::vector<std::uint8_t> clean;
    int differing = 0;
    for (auto _ : state) {
        for (const auto& module : simulated.process.Modules) {
            copy.resize(module->Size);
            clean.resize(module->Size);
            sim.ReadBytes(module->Base, copy);
            std::memcpy(clean.data(), copy.data(), copy.size());
            differing += std::memcmp(copy.data(), clean.data(), copy.size()) != 0;
        }
        benchmark::DoNotOptimize(differing);
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(simulated.imageBytes) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(CopyAndCompareFloor)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(FullScan)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(ScanWithoutVTables)->Unit(benchmark::kMillisecond)->Iterations(1);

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
