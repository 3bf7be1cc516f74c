// No false positives: every process of the Wine prefix (its services, device
// hosts, the desktop, a fixture before it hooks anything) scans clean with
// every switch on, its threads included, and with nothing left uncompared.
#include <gtest/gtest.h>

#include "core/format.h"
#include "core/options.h"
#include "discovery/code_injections.h"
#include "discovery/mappings.h"
#include "discovery/module_list.h"
#include "engine/hardware_breakpoints.h"
#include "engine/scan_driver.h"
#include "engine/thread_scan.h"
#include "views/coverage_lines.h"
#include "cli_run.h"
#include "scan_target_session.h"
#include "live_system.h"

namespace corvalent {
namespace {

TEST(PrefixScan, EveryProcessScansClean) {
    const auto& target = testing::ScanTargetSession::Get(L"clean many");
    ASSERT_TRUE(target.Ready());
    testing::LiveSystem live;
    Environment& environment = live.environment;
    ASSERT_NE(live.Process(target.Pid()), nullptr);
    TProcList& processes = live.processes;

    int scanned = 0;
    bool sawTarget = false;
    for (const auto& entry : processes) {
        TProcess& process = *entry;
        if (!process.CanRead || !process.Is64Bit) continue;
        SCOPED_TRACE(Format("[%d] %s", process.Pid, process.Name));
        ASSERT_GT(GetModules(process, environment), 0);
        GetMappings(process, environment);
        FindCodeInjections(process, environment);
        StartScan(process);
        TempSuspend = true;
        ScanProcess(process, {true, true, true, true, true, true}, environment);
        ResetOptionsToBuiltIn();
        ScanHardwareBreakpoints(process, environment);
        ScanThreads(process, environment);
        for (const auto& hook : *process.Hooks)
            ADD_FAILURE() << hook->TypeText << " | " << hook->ObjectText << " | " << hook->InfoText
                          << Format(" @0x%x", hook->Address);
        // And it looked everywhere.
        for (const TCoverageGap& gap : process.Coverage) ADD_FAILURE() << views::GapLine(gap, process);
        // The fixture's own injected region is there by design.
        const bool isTarget = process.Pid == target.Pid();
        for (const auto& module : process.Modules) {
            if (isTarget && module->Base == target.Value("injected")) continue;
            EXPECT_NE(module->Kind, mkInjectedCode) << module->Name;
        }
        sawTarget = sawTarget || isTarget;
        ++scanned;
    }
    EXPECT_TRUE(sawTarget);
    EXPECT_GE(scanned, 4);  // the services of the prefix and the fixture
}

// The same check from the console: every process, one after another.
TEST(PrefixScan, ConsoleScanOfEveryProcessFindsNothing) {
    const auto& target = testing::ScanTargetSession::Get(L"clean many");
    ASSERT_TRUE(target.Ready());
    const testing::CliRun run = testing::RunCli(L"scan --all --json {json}");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const auto& summary = run.report["summary"];
    EXPECT_GE(summary["examined"].get<int>(), 4) << run.report.dump(1);
    EXPECT_EQ(summary["findings"], 0) << run.output;
}

}  // namespace
}  // namespace corvalent
