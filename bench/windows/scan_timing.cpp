// Times a full scan of the scan target (its modules, mappings and regions,
// every switch on, hardware breakpoints included) in a real process: the
// median of seven runs. Run it under Wine or on Windows; it is no test.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "discovery/mappings.h"
#include "discovery/module_list.h"
#include "engine/hardware_breakpoints.h"
#include "engine/scan_driver.h"
#include "target/memory_access.h"
#include "support/silent_log_sink.h"
#include "support/child_process.h"
#include "scan/live_system.h"

int main() {
    using namespace corvalent;
    testing::SilentLogSink silent;
    AttachLogSink(&silent);
    auto target = testing::ChildProcess::Start(L"scan_target.exe", L"clean many");
    if (!target) return 1;
    while (const auto line = target->ReadLine(testing::kStartTimeout))
        if (*line == "ready") break;

    testing::LiveSystem live;
    TargetAccess& system = live.system;
    Environment& environment = live.environment;
    TProcess* process = live.Process(target->Id());
    if (process == nullptr) return 1;
    GetModules(*process, environment);
    GetMappings(*process, environment);

    const auto time = [&](const char* name, const ScanSwitches& switches) {
        std::vector<double> seconds;
        std::size_t modules = 0;
        for (int run = 0; run < 7; ++run) {
            for (const auto& module : process->Modules) module->ReleaseScanData();
            process->Hooks = MakeHookList();
            const auto start = std::chrono::steady_clock::now();
            ScanProcess(*process, switches, environment);
            ScanHardwareBreakpoints(*process, environment);
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            modules = 0;
            for (const auto& module : process->Modules) modules += module->MemCopy != nullptr;
        }
        std::sort(seconds.begin(), seconds.end());
        std::printf("%s of %zu modules (%zu entries): median %.3f s, fastest %.3f s, slowest %.3f s, findings %zu\n", name,
                    modules, process->Modules.Count(), seconds[3], seconds.front(), seconds.back(), process->Hooks->Count());
    };
    // The two halves of reading: copying the modules out and mapping their files.
    const auto phase = [&](const char* name, auto&& work) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& module : process->Modules)
            if (module->Kind == mkModule) work(*module);
        std::printf("%s: %.3f s\n", name, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    };
    phase("copying the modules", [&](TModule& module) { module.MemCopy = ReadTargetRegion(system, process->Ref(), module.Base, module.Size); });
    phase("mapping their clean images", [&](TModule& module) { module.CleanImage = MapCleanImage(module, system); });
    time("full scan", {true, true, true, true, true, true});
    time("scan without vtable tracing", {true, true, true, false, false, true});
    time("module and IAT scan", {true, true, false, false, false, false});
    AttachLogSink(nullptr);
    return 0;
}
