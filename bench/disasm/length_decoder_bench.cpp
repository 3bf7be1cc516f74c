// Instructions per second of Decode and of Capstone (detail off) walking the
// code sections of real DLLs linearly, in both modes, and their ratio.
#include <benchmark/benchmark.h>
#include <capstone/capstone.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "disasm/length_decoder.h"
#include "support/pe_code_sections.h"

namespace corvalent::disasm {
namespace {

// Walks the same in-memory code sections with two decoders in two modes and compares their speed.
// main loads the bytes once and registers four benchmarks. Each walk counts its successful decodes
// over all iterations and passes the sum to SetItemsProcessed, from which the library derives
// items_per_second. RatioReporter keeps that rate under the benchmark's name and divides the pairs
// once the runs are over. The names registered in main must therefore match those PrintRatios
// builds, or a mode's line is dropped.
constexpr const char* kDlls[] = {"ntdll",  "kernel32", "kernelbase", "user32",   "gdi32",    "advapi32",
                                 "msvcrt", "ucrtbase", "ole32",      "oleaut32", "combase",  "comctl32",
                                 "shell32", "shlwapi", "rpcrt4",     "ws2_32",   "crypt32",  "d3d9",
                                 "d3d11",  "d3dx9_43", "wined3d",    "msvcp140", "dbghelp",  "wininet"};

std::vector<std::vector<std::uint8_t>> LoadCode(const char* directory) {
    std::vector<std::vector<std::uint8_t>> code;
    for (const char* dll : kDlls) {
        for (auto& section : testing::ReadCodeSections(std::string(directory) + '/' + dll + ".dll")) {
            // Sections of all the DLLs go into one flat list; moving the bytes avoids a second
            // copy.
            code.push_back(std::move(section.bytes));
        }
    }
    return code;
}

// Where a decoder fails, both walks step one byte, as a disassembler listing does.
void DecodeWalk(benchmark::State& state, CodeMode mode, const std::vector<std::vector<std::uint8_t>>& code) {
    std::uint64_t instructions = 0;
    for (auto _ : state) {
        for (const auto& section : code) {
            const std::span<const std::uint8_t> bytes(section);
            DecodedInstruction decoded;
            for (std::size_t offset = 0; offset < bytes.size();) {
                // Length 0 means failure: it adds nothing to the count but still advances the
                // offset, so the loop ends on any input. From offset 10, length 5 leads to 15 and
                // length 0 to 11.
                const std::uint32_t length = Decode(bytes.subspan(offset), mode, decoded);
                instructions += length != 0;
                offset += length != 0 ? length : 1;
            }
            benchmark::DoNotOptimize(decoded);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(instructions));
}

// Detail stays off because that is Capstone's default and no option is set here.
void CapstoneWalk(benchmark::State& state, CodeMode mode, const std::vector<std::vector<std::uint8_t>>& code) {
    csh handle = 0;
    if (cs_open(CS_ARCH_X86, mode == CodeMode::x86_64 ? CS_MODE_64 : CS_MODE_32, &handle) != CS_ERR_OK) {
        state.SkipWithError("cs_open failed");
        return;
    }
    // One record serves every cs_disasm_iter call, which keeps allocation out of the timed loop.
    cs_insn* insn = cs_malloc(handle);
    std::uint64_t instructions = 0;
    for (auto _ : state) {
        for (const auto& section : code) {
            const std::uint8_t* bytes = section.data();
            std::size_t size = section.size();
            std::uint64_t address = 0;
            while (size != 0) {
                // On success the call itself advances bytes, size and address; on failure it
                // leaves them alone, so the else branch must move all three together.
                if (cs_disasm_iter(handle, &bytes, &size, &address, insn)) {
                    ++instructions;
                } else {
                    ++bytes;
                    --size;
                    ++address;
                }
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(instructions));
    cs_free(insn, 1);
    cs_close(&handle);
}

// The console report, then the rates side by side.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto rate = run.counters.find("items_per_second");
            // Only iteration runs count, not aggregates such as mean or median. With repetitions,
            // the last one's rate replaces the earlier ones.
            if (rate != run.counters.end() && run.run_type == Run::RT_Iteration) rates_[run.benchmark_name()] = rate->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        std::printf("\nInstructions per second, Decode against Capstone (detail off):\n");
        for (const char* mode : {"PE32", "PE64"}) {
            const double decode = Rate(std::string("Decode/") + mode);
            const double capstone = Rate(std::string("Capstone/") + mode);
            // A benchmark left out by a filter or ended by an error has rate 0; skipping the pair
            // also avoids dividing by zero.
            if (decode == 0 || capstone == 0) continue;
            std::printf("  %s  Decode %8.1f M/s   Capstone %6.1f M/s   ratio %.1fx\n", mode, decode / 1e6,
                        capstone / 1e6, decode / capstone);
        }
    }

private:
    double Rate(const std::string& name) const {
        const auto found = rates_.find(name);
        return found == rates_.end() ? 0 : found->second;
    }

    std::map<std::string, double> rates_;
};

}  // namespace
}  // namespace corvalent::disasm

int main(int argc, char** argv) {
    using namespace corvalent::disasm;
    // Both sets are loaded before anything runs, so file reading is never timed.
    static const auto code32 = LoadCode(CORVALENT_WINE_PE32_DIR);
    static const auto code64 = LoadCode(CORVALENT_WINE_PE64_DIR);
    benchmark::RegisterBenchmark("Decode/PE32", DecodeWalk, CodeMode::x86_32, code32)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Capstone/PE32", CapstoneWalk, CodeMode::x86_32, code32)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Decode/PE64", DecodeWalk, CodeMode::x86_64, code64)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Capstone/PE64", CapstoneWalk, CodeMode::x86_64, code64)->Unit(benchmark::kMillisecond);
    // Initialize removes the library's own flags from argv; whatever remains is reported as
    // unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The rates exist only after the run has passed through this same reporter.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
