// Times scans of the scan target (its modules, every switch on, hardware
// breakpoints included) in a real process. Run it under Wine or on Windows;
// it is no test. `scan_timing.exe [runs] [brief] [target]` (7 runs when not
// given; the scan target beside this program unless `target` names another
// build's, relative to this program's folder: the x86_64 build times its
// scan of the i686 target, a WOW64 process, that way) prints, each as the
// median of the runs:
//   full scan  a scan with a new module database, as the first scan of a
//              session (the modules are listed before the clock starts)
//   rescan     the same process scanned again with the same database, its
//              earlier results dropped first, as a repeated scan is
// and, unless "brief" is given (the WOW64 timings: the i686 scan target
// starts no sleeping threads, and an emulated scanner's target stops
// answering once a thread was suspended: tests/WINE-NOTES.md),
//   thread scan  the walk of every thread of the same process, three of them
//                sleeping in private code
// with a "figure NAME SECONDS" line per measure for scripts/bench, then where
// the time goes.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
#include "discovery/module_list.h"
#include "engine/hardware_breakpoints.h"
#include "engine/scan_driver.h"
#include "engine/thread_scan.h"
#include "engine/uncompared_sections.h"
#include "target/region_reader.h"
#include "scan/live_system.h"
#include "support/child_process.h"
#include "support/silent_log_sink.h"

namespace {

using namespace corvalent;
using Clock = std::chrono::steady_clock;

constexpr ScanSwitches kEverySwitch{true, true, true, true, true, true};

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Scans the process once; the seconds it took.
double TimedScan(TProcess& process, Environment& environment, const ScanSwitches& switches, bool breakpoints = true) {
    for (const auto& module : process.Modules) module->ReleaseScanData();
    StartScan(process);
    const auto start = Clock::now();
    ScanProcess(process, switches, environment);
    if (breakpoints) ScanHardwareBreakpoints(process, environment);
    return SecondsSince(start);
}

void Report(const char* name, const char* figure, std::vector<double> seconds, const TProcess& process) {
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    std::printf("%s of %zu entries: median %.3f s, fastest %.3f s, slowest %.3f s, findings %zu\n", name,
                process.Modules.Count(), median, seconds.front(), seconds.back(), process.Hooks->Count());
    std::printf("figure %s %.4f\n", figure, median);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    bool brief = false;
    std::wstring program = L"scan_target.exe";
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "brief") {
            brief = true;
        } else if (argument.find_first_not_of("0123456789") == std::string_view::npos) {
            runs = std::max(1, std::atoi(argv[i]));
        } else {
            program.assign(argument.begin(), argument.end());
        }
    }
    testing::SilentLogSink silent;
    AttachLogSink(&silent);
    auto target = testing::ChildProcess::Start(program, brief ? L"clean many" : L"clean many threads");
    if (!target) return 1;
    while (const auto line = target->ReadLine(testing::kStartTimeout))
        if (*line == "ready") break;

    std::vector<double> full;
    std::unique_ptr<testing::LiveSystem> live;
    TProcess* process = nullptr;
    for (int run = 0; run < runs; ++run) {
        live = std::make_unique<testing::LiveSystem>();
        process = live->Process(target->Id());
        if (process == nullptr) return 1;
        GetModules(*process, live->environment);
        full.push_back(TimedScan(*process, live->environment, kEverySwitch));
    }
    Report("full scan", "full_scan", full, *process);

    std::vector<double> rescan;
    for (int run = 0; run < runs; ++run) rescan.push_back(TimedScan(*process, live->environment, kEverySwitch));
    Report("rescan", "rescan", rescan, *process);
    if (brief) {
        AttachLogSink(nullptr);
        return 0;
    }

    std::vector<double> threads;
    for (int run = 0; run < runs; ++run) {
        StartScan(*process);
        const auto start = Clock::now();
        ScanThreads(*process, live->environment);
        threads.push_back(SecondsSince(start));
    }
    Report("thread scan", "thread_scan", threads, *process);

    // Where a rescan's time goes: reading alone (copies and clean images,
    // every switch off), then each switch on its own.
    const auto part = [&](const char* name, const ScanSwitches& switches, bool breakpoints) {
        std::vector<double> seconds;
        for (int run = 0; run < runs; ++run) seconds.push_back(TimedScan(*process, live->environment, switches, breakpoints));
        std::sort(seconds.begin(), seconds.end());
        std::printf("  %-32s median %.3f s\n", name, seconds[seconds.size() / 2]);
    };
    std::printf("parts of a rescan:\n");
    part("reading only", {}, false);
    part("+ patches", {.Patches = true}, false);
    part("+ IAT", {.IAT = true}, false);
    part("+ EAT", {.EAT = true}, false);
    part("+ vtables", {.VTables = true}, false);
    part("+ data pointers", {.DataPointers = true}, false);
    part("+ guard pages", {.GuardPages = true}, false);
    part("+ hardware breakpoints", {}, true);

    // What one call into the target costs: under Wine each is a round trip
    // through the server, and a scan makes one per region and per read.
    if (auto handle = live->system.OpenProcess(target->Id(), access::kProcessVmRead | access::kProcessQueryInformation)) {
        const TModule& first = **process->Modules.begin();
        constexpr int kCalls = 200;
        const auto start = Clock::now();
        for (int call = 0; call < kCalls; ++call) (void)handle->Query(first.Base);
        std::printf("one region query: %.0f us\n", SecondsSince(start) / kCalls * 1e6);
        std::vector<std::uint8_t> buffer(0x100000);
        for (const std::size_t size : {std::size_t{0x1000}, std::size_t{0x100000}}) {
            if (size > first.Size) break;
            const auto begin = Clock::now();
            for (int call = 0; call < kCalls / 10; ++call) (void)handle->Read(first.Base, std::span(buffer).first(size));
            std::printf("one read of 0x%zx bytes: %.0f us\n", size, SecondsSince(begin) / (kCalls / 10) * 1e6);
        }
    }

    // Reading's own parts over every module, once each.
    std::printf("parts of reading:\n");
    TargetAccess& system = live->system;
    const auto each = [&](const char* name, auto&& work) {
        const auto start = Clock::now();
        for (const auto& module : process->Modules)
            if (module->Kind == mkModule) work(*module);
        std::printf("  %-32s %.3f s\n", name, SecondsSince(start));
    };
    each("file checks", [&](TModule& module) { (void)system.FileExists(module.Path); });
    std::size_t regionCount = 0;
    each("image region queries", [&](TModule& module) { regionCount += ImageRegions(system, process->Ref(), module.Base).size(); });
    each("clean images mapped", [&](TModule& module) {
        auto view = MapCleanImage(module, system);
        module.CleanImage = view ? std::make_shared<TCleanImage>(std::move(view)) : nullptr;
    });
    std::uint64_t imageBytes = 0;
    std::uint64_t leftOut = 0;
    std::vector<std::pair<std::uint64_t, std::string>> comparedByModule;
    each("uncompared sections found", [&](TModule& module) {
        imageBytes += module.Size;
        std::uint64_t moduleLeftOut = 0;
        const pe::ByteView image(module.CleanImage ? module.CleanImage->Bytes() : std::span<const std::uint8_t>());
        if (const auto headers = pe::PeImage::Parse(image, pe::Layout::Image))
            for (const OffsetRange& range : UncomparedSections(*headers, image)) moduleLeftOut += range.size;
        leftOut += moduleLeftOut;
        comparedByModule.emplace_back(module.Size - moduleLeftOut, module.Name);
    });
    each("copies, every byte", [&](TModule& module) {
        (void)ReadTargetRegionAround(system, process->Ref(), module.Base, module.Size, false);
    });
    each("copies, compared bytes only, with their queries", [&](TModule& module) {
        const pe::ByteView image(module.CleanImage ? module.CleanImage->Bytes() : std::span<const std::uint8_t>());
        const auto headers = pe::PeImage::Parse(image, pe::Layout::Image);
        const auto uncompared = headers ? UncomparedSections(*headers, image) : std::vector<OffsetRange>{};
        const auto regions = ImageRegions(system, process->Ref(), module.Base);
        (void)ReadTargetRegionAround(system, process->Ref(), module.Base, module.Size, false, uncompared, regions);
    });
    std::printf("  %zu regions; %.1f MB of images, %.1f MB of them compared\n", regionCount, static_cast<double>(imageBytes) / 1e6,
                static_cast<double>(imageBytes - leftOut) / 1e6);
    std::sort(comparedByModule.rbegin(), comparedByModule.rend());
    std::printf("  most compared:");
    for (std::size_t i = 0; i < std::min<std::size_t>(6, comparedByModule.size()); ++i)
        std::printf(" %s %.1f MB;", comparedByModule[i].second.c_str(), static_cast<double>(comparedByModule[i].first) / 1e6);
    std::printf("\n");
    AttachLogSink(nullptr);
    return 0;
}
