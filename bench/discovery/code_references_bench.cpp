// The code reference walk over every module and executable region of a
// simulated process built from Wine's DLLs (imports bound, as the loader
// leaves them, plus three whole images copied into private executable memory
// as a manual mapper would): instructions walked per second against the bare
// decoder, and target reads per pointer cell and per distinct page of cells.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/log.h"
#include "disasm/length_decoder.h"
#include "discovery/code_references.h"
#include "discovery/mappings.h"
#include "discovery/module_list.h"
#include "pe/import_table.h"
#include "pe/pe_image.h"
#include "support/host_files.h"
#include "support/simulated_system.h"
#include "support/wine_pe_files.h"

namespace corvalent {
namespace {

// Measures GetCodeReferences over a simulated process and sets it against plain decoding of the
// same entries. Target builds that process once per bitness, on first use, and CountOneWalk then
// makes a single untimed pass that records steps, candidates, opens and reads. WalkEveryEntry
// times the real walk and reports those stored counts, while DecodeEveryEntry times only the
// decoder on copies taken beforehand. Both filter entries by the same kinds and step through bytes
// under the same bound, so their rates can be compared. This sink drops log output for the whole
// run.
class SilentSink final : public LogSink {
public:
    void AppendLine(const LogLine&) override {}
    void SetStatusText(const std::string&) override {}
    void ClearLog() override {}
};

// Each copy is taken from a module already mapped in the process, so a name that BuildTarget did
// not map is skipped.
constexpr const char* kInjectedCopies[] = {"ws2_32.dll", "wininet.dll", "crypt32.dll"};

// Order matters: environment is built from system and database, so both must be declared before
// it. The struct is held by unique_ptr, which keeps it at one address while environment and sim
// refer into it.
struct SimulatedTarget {
    testing::SimulatedSystem system;
    TModuleDatabase database;
    Environment environment{system, database, system.directories};
    TProcess process;
    testing::SimProcess* sim = nullptr;
    std::map<std::string, std::uint64_t> bases;  // upper-case file name -> base
    std::map<std::string, std::map<std::string, std::uint64_t>> exports;  // upper-case file name -> name -> RVA

    // What one walk over every entry does, counted outside the timed loop.
    std::uint64_t decodeSteps = 0;
    std::uint64_t candidates = 0;
    std::uint64_t cellPages = 0;  // distinct pages of pointer cells, per entry walked
    std::uint64_t references = 0;
    std::uint64_t entries = 0;
    int pointerReads = 0;
    int opens = 0;
};

// Exact multiples stay as they are: 0x23000 with unit 0x10000 gives 0x30000, and 0x30000 stays
// 0x30000.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Writes the address each named import resolves to into the module's import address table.
void BindImports(SimulatedTarget& target, std::uint64_t base, const std::vector<std::uint8_t>& file, bool is64) {
    // The headers are parsed from the raw file, hence the File layout, but the writes below go to
    // the mapped image through RVAs.
    const auto image = pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File);
    if (!image) return;
    for (const pe::ImportedModule& imported : pe::ReadImports(*image)) {
        const std::string library = UpperAscii(imported.library);
        const auto exporter = target.bases.find(library);
        // Imports from a library that is not mapped, or of a name its exports lack, are passed
        // over and their cells keep what mapping left there.
        if (exporter == target.bases.end()) continue;
        const auto& names = target.exports[library];
        for (const pe::ImportedFunction& function : imported.functions) {
            const auto found = names.find(std::string(function.name));
            if (found == names.end()) continue;
            // An exporter at 0x60000000 with the function at RVA 0x1500 gives 0x60001500.
            const std::uint64_t address = exporter->second + found->second;
            if (is64) {
                target.sim->Write<std::uint64_t>(base + function.addressSlotRva, address);
            } else {
                // PE32 cells are four bytes wide; an eight-byte write would overwrite the next
                // cell.
                target.sim->Write<std::uint32_t>(base + function.addressSlotRva, static_cast<std::uint32_t>(address));
            }
        }
    }
}

// Works in passes: map every DLL and collect its exports, bind imports, copy some images into
// private memory, then list modules and mappings. Each pass relies on the one before it.
std::unique_ptr<SimulatedTarget> BuildTarget(bool is64) {
    auto target = std::make_unique<SimulatedTarget>();
    target->sim = &target->system.AddProcess(1234, "bench.exe");
    target->sim->addressLimit = is64 ? 0x800000000000 : 0x7FFF0000;
    target->process.Pid = 1234;
    target->process.Name = "bench.exe";
    target->process.Is64Bit = is64;

    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> files;
    std::uint64_t base = is64 ? 0x7FF800000000 : 0x60000000;
    for (const std::string& name : testing::CommonWineDlls()) {
        const std::string hostPath = testing::WinePeFile(is64, name);
        if (!std::filesystem::exists(hostPath)) continue;
        const std::string dosPath = "C:\\WINDOWS\\system32\\" + name;
        auto bytes = testing::ReadHostFile(hostPath);
        const std::uint64_t size = target->sim->MapImage(base, bytes, dosPath);
        // A DLL that could not be mapped leaves base unchanged, so the next one takes its place.
        if (size == 0) continue;
        target->system.AddHostFile(dosPath, hostPath);
        TExportList list;
        ReadExports(list, name, bytes);
        auto& names = target->exports[UpperAscii(name)];
        // A forwarded export has no code address in this module, so it is left out and imports of
        // it stay unbound. Where a name repeats, emplace keeps the first RVA.
        for (const TExport& entry : list)
            if (!entry.Forwarded && entry.Rva != 0) names.emplace(entry.Name, entry.Rva);
        target->bases[UpperAscii(name)] = base;
        files.emplace_back(base, std::move(bytes));
        base += RoundUp(size, 0x10000);
    }
    // Binding waits until all DLLs are mapped, because a module may import from one that was
    // mapped after it.
    for (const auto& [moduleBase, bytes] : files) BindImports(*target, moduleBase, bytes, is64);

    std::uint64_t privateBase = is64 ? 0x20000000000 : 0x01000000;
    for (const char* name : kInjectedCopies) {
        const auto found = target->bases.find(UpperAscii(name));
        if (found == target->bases.end()) continue;
        const auto module = std::find_if(target->sim->modules.begin(), target->sim->modules.end(),
                                         [&](const ModuleEntry& entry) { return entry.base == found->second; });
        if (module == target->sim->modules.end()) continue;
        testing::SimRegion region{
            .base = privateBase, .size = RoundUp(module->size, 0x1000), .protect = memory::kExecuteReadWrite};
        region.bytes.resize(region.size);
        // The image is copied after binding, so its import cells already hold resolved addresses.
        // No relocation is applied: absolute cell addresses in 32-bit code still point into the
        // original module, while RIP-relative ones in 64-bit code land inside the copy. The region
        // is rounded up to whole pages, and the bytes past the image stay zero.
        target->sim->ReadBytes(module->base, std::span(region.bytes).first(module->size));
        target->sim->AddRegion(std::move(region));
        privateBase += RoundUp(module->size, 0x100000);
    }

    // These run last so that they see the finished process, copies included.
    GetModules(target->process, target->environment);
    GetMappings(target->process, target->environment);
    return target;
}

// The pointer cell of a candidate, as the walker sees it.
std::optional<std::uint64_t> CellOf(const disasm::DecodedInstruction& decoded, std::uint64_t address,
                                    std::uint32_t length, bool is64) {
    // Opcode FF with ModRM 15 is an indirect call and with 25 an indirect jump; both take the
    // target from a memory cell given by a displacement alone.
    if (decoded.opcode != 0xFF || (decoded.modrm != 0x15 && decoded.modrm != 0x25)) return std::nullopt;
    // An FS or GS override adds a segment base, so the displacement would not be the cell's
    // address.
    if (decoded.vex_prefix != 0 || decoded.p_seg == 0x64 || decoded.p_seg == 0x65) return std::nullopt;
    // With 16-bit addressing the same ModRM bytes name a register and carry no 32-bit
    // displacement.
    if ((decoded.flags & disasm::F_DISP32) == 0) return std::nullopt;
    if (!is64) return decoded.disp;
    // In 64-bit mode the displacement is signed and counts from the end of the instruction. At
    // 0x7FF800001000 with length 6 and displacement 0xFFFFFFF0 (-16), the cell is 0x7FF800000FF6.
    const auto displacement = static_cast<std::int64_t>(static_cast<std::int32_t>(decoded.disp));
    const std::uint64_t cell = address + length + static_cast<std::uint64_t>(displacement);
    // An address-size prefix cuts the computed address to 32 bits.
    return decoded.p_67 != 0 ? cell & 0xFFFFFFFF : cell;
}

// One counted walk: decode steps, candidates and their distinct pages from
// the entries' bytes; opens and reads from the simulated system.
void CountOneWalk(SimulatedTarget& target) {
    const bool is64 = target.process.Is64Bit;
    const auto mode = is64 ? disasm::CodeMode::x86_64 : disasm::CodeMode::x86_32;
    for (const auto& module : target.process.Modules) {
        if (module->Kind != mkModule && module->Kind != mkExecRegion) continue;
        std::vector<std::uint8_t> bytes(module->Size);
        target.sim->ReadBytes(module->Base, bytes);
        // The set is new for each entry, so a page used by two entries counts twice in cellPages.
        std::set<std::uint64_t> pages;
        disasm::DecodedInstruction decoded;
        // Adding to offset rather than subtracting from size avoids unsigned wraparound on short
        // entries; one under 28 bytes gives no steps. DecodeEveryEntry must keep the same bound.
        for (std::size_t offset = 0; offset + 27 < bytes.size();) {
            const std::uint32_t length = disasm::Decode(std::span(bytes).subspan(offset), mode, decoded);
            ++target.decodeSteps;
            if (length != 0) {
                if (const auto cell = CellOf(decoded, module->Base + offset, length, is64)) {
                    ++target.candidates;
                    pages.insert(*cell & ~std::uint64_t{0xFFF});
                    // The cell's last byte may lie on the next page: an 8-byte cell at 0x1FFC adds
                    // pages 0x1000 and 0x2000. When both ends share a page, the set keeps one.
                    pages.insert((*cell + (is64 ? 7 : 3)) & ~std::uint64_t{0xFFF});
                }
            }
            offset += length != 0 ? length : 1;
        }
        target.cellPages += pages.size();
        // The system's counters are running totals, so the difference around the call is what this
        // entry alone cost.
        const int opens = target.system.processOpens;
        const int reads = target.system.processReads;
        target.references += static_cast<std::uint64_t>(GetCodeReferences(*module, target.process, target.environment));
        target.opens += target.system.processOpens - opens;
        target.pointerReads += target.system.processReads - reads - 1;  // less the copy of the entry
        ++target.entries;
    }
}

// The building and the counted walk happen on the first request for a bitness; later benchmarks of
// that bitness reuse the result. Callers fetch it before their timed loop.
SimulatedTarget& Target(bool is64) {
    static std::unique_ptr<SimulatedTarget> targets[2];
    auto& target = targets[is64 ? 1 : 0];
    if (!target) {
        target = BuildTarget(is64);
        CountOneWalk(*target);
    }
    return *target;
}

void WalkEveryEntry(benchmark::State& state, bool is64) {
    SimulatedTarget& target = Target(is64);
    for (auto _ : state) {
        for (const auto& module : target.process.Modules) {
            if (module->Kind != mkModule && module->Kind != mkExecRegion) continue;
            benchmark::DoNotOptimize(GetCodeReferences(*module, target.process, target.environment));
        }
    }
    // The timed call does not report its decode steps, so the count from the untimed walk is
    // scaled: 1,000,000 steps over 20 iterations are 20,000,000 items. Failed one-byte steps are
    // included, as in DecodeEveryEntry.
    state.SetItemsProcessed(static_cast<std::int64_t>(target.decodeSteps * state.iterations()));
    // kDefaults shows a value as given, without dividing by time or iterations, which suits
    // figures that describe one walk.
    const auto perWalk = [](double value) { return benchmark::Counter(value, benchmark::Counter::kDefaults); };
    state.counters["entries"] = perWalk(static_cast<double>(target.entries));
    state.counters["candidates"] = perWalk(static_cast<double>(target.candidates));
    state.counters["references"] = perWalk(static_cast<double>(target.references));
    state.counters["cell_pages"] = perWalk(static_cast<double>(target.cellPages));
    state.counters["opens/entry"] = perWalk(static_cast<double>(target.opens) / static_cast<double>(target.entries));
    // A low figure means that candidates share reads: 50 reads for 1,000 candidates give 0.05.
    state.counters["reads/candidate"] =
        perWalk(static_cast<double>(target.pointerReads) / static_cast<double>(target.candidates));
    state.counters["reads/cell_page"] =
        perWalk(static_cast<double>(target.pointerReads) / static_cast<double>(target.cellPages));
}

// The same entries with the bare decoder: the walker's ceiling.
void DecodeEveryEntry(benchmark::State& state, bool is64) {
    SimulatedTarget& target = Target(is64);
    std::vector<std::vector<std::uint8_t>> copies;
    for (const auto& module : target.process.Modules) {
        if (module->Kind != mkModule && module->Kind != mkExecRegion) continue;
        copies.emplace_back(module->Size);
        // Copied before the clock starts, so this benchmark times decoding alone, while the walk
        // also pays for reading each entry.
        target.sim->ReadBytes(module->Base, copies.back());
    }
    const auto mode = is64 ? disasm::CodeMode::x86_64 : disasm::CodeMode::x86_32;
    // This sum grows over all iterations and so needs no scaling, unlike decodeSteps.
    std::uint64_t steps = 0;
    for (auto _ : state) {
        for (const auto& bytes : copies) {
            disasm::DecodedInstruction decoded;
            for (std::size_t offset = 0; offset + 27 < bytes.size();) {
                const std::uint32_t length = disasm::Decode(std::span(bytes).subspan(offset), mode, decoded);
                ++steps;
                offset += length != 0 ? length : 1;
            }
            benchmark::DoNotOptimize(decoded);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(steps));
}

}  // namespace
}  // namespace corvalent

int main(int argc, char** argv) {
    using namespace corvalent;
    static SilentSink silent;
    // Must come before the run, since the targets are built inside the first benchmarks that need
    // them.
    AttachLogSink(&silent);
    benchmark::RegisterBenchmark("Walk/PE32", WalkEveryEntry, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Decode/PE32", DecodeEveryEntry, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Walk/PE64", WalkEveryEntry, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Decode/PE64", DecodeEveryEntry, true)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    AttachLogSink(nullptr);
    return 0;
}
