// Reading the export lists and CRC-32 of every one of Wine's i386 DLLs, as
// the module database does for each new file, against reading the same files
// with no processing.
#include <benchmark/benchmark.h>

#include "core/crc32.h"
#include "core/log.h"
#include "discovery/exports.h"
#include "support/silent_log_sink.h"
#include "support/host_files.h"
#include "support/wine_pe_files.h"

namespace corvalent {
namespace {


// Times two passes over one list of DLLs: reading alone, and reading plus CRC-32 and export
// parsing, so the gap between them is the cost of processing. The list is made once and shared,
// which gives both the same input. Each pass reads the files again rather than keeping their
// contents.
const std::vector<std::string>& Files() {
    static const std::vector<std::string> files = testing::AllWineDlls(false);
    return files;
}

void ReadOnly(benchmark::State& state) {
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        // Reset so that the total covers one pass; the counter below multiplies by the iterations
        // itself. 150 MB per pass, three passes in 1.5 s, gives 300 MB/s.
        bytes = 0;
        for (const std::string& file : Files()) bytes += testing::ReadHostFile(file).size();
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void CrcAndExports(benchmark::State& state) {
    static testing::SilentLogSink silent;
    AttachLogSink(&silent);
    std::uint64_t bytes = 0;
    std::size_t exports = 0;
    for (auto _ : state) {
        bytes = 0;
        exports = 0;
        for (const std::string& file : Files()) {
            const auto content = testing::ReadHostFile(file);
            bytes += content.size();
            // Without this the unused checksum could be optimized away.
            benchmark::DoNotOptimize(ComputeCrc32(content));
            TExportList list;
            ReadExports(list, file, content);
            exports += list.Count();
        }
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["files"] = static_cast<double>(Files().size());
    state.counters["exports"] = static_cast<double>(exports);
    // Detached once the loop no longer needs it.
    AttachLogSink(nullptr);
}

BENCHMARK(ReadOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(CrcAndExports)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace corvalent

BENCHMARK_MAIN();
