// No false positives: every process of the Wine prefix (its services, device
// hosts, the desktop, a fixture before it hooks anything, and the i686
// build's fixture as a WOW64 process) scans clean with every switch on, its
// threads included, and with nothing left uncompared.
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

// The i686 fixture: a 32-bit process among the prefix's 64-bit ones.
const testing::ScanTargetSession& Wow64Target() { return testing::ScanTargetSession::GetI686(L"clean many"); }

TEST(PrefixScan, EveryProcessScansClean) {
    const auto& target = testing::ScanTargetSession::Get(L"clean many");
    ASSERT_TRUE(target.Ready());
    ASSERT_TRUE(Wow64Target().Ready()) << "the i686 fixture did not start";
    testing::LiveSystem live;
    Environment& environment = live.environment;
    ASSERT_NE(live.Process(target.Pid()), nullptr);
    TProcList& processes = live.processes;

    int scanned = 0;
    bool sawTarget = false;
    bool sawWow64Target = false;
    for (const auto& entry : processes) {
        TProcess& process = *entry;
        if (!process.CanRead) continue;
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
        // The fixtures' own injected regions are there by design.
        const testing::ScanTargetSession* fixture = process.Pid == target.Pid()         ? &target
                                                    : process.Pid == Wow64Target().Pid() ? &Wow64Target()
                                                                                         : nullptr;
        for (const auto& module : process.Modules) {
            if (fixture != nullptr && module->Base == fixture->Value("injected")) continue;
            EXPECT_NE(module->Kind, mkInjectedCode) << module->Name;
        }
        sawTarget = sawTarget || process.Pid == target.Pid();
        sawWow64Target = sawWow64Target || (process.Pid == Wow64Target().Pid() && process.IsWow64);
        ++scanned;
    }
    EXPECT_TRUE(sawTarget);
    EXPECT_TRUE(sawWow64Target);
    EXPECT_GE(scanned, 4);  // the services of the prefix and the fixture
}

// The same check from the console: every process, one after another, 32- and 64-bit.
TEST(PrefixScan, ConsoleScanOfEveryProcessFindsNothing) {
    const auto& target = testing::ScanTargetSession::Get(L"clean many");
    ASSERT_TRUE(target.Ready());
    ASSERT_TRUE(Wow64Target().Ready());
    const testing::CliRun run = testing::RunCli(L"scan --all --json {json}");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const auto& summary = run.report["summary"];
    EXPECT_GE(summary["examined"].get<int>(), 5) << run.report.dump(1);
    EXPECT_EQ(summary["findings"], 0) << run.output;
    EXPECT_EQ(summary["failed"], 0) << run.output;
    bool sawWow64Target = false;
    for (const auto& process : run.report["processes"]) {
        if (process["pid"] != Wow64Target().Pid()) continue;
        sawWow64Target = true;
        EXPECT_EQ(process["bitness"], 32);
        EXPECT_EQ(process["status"], "examined");
    }
    EXPECT_TRUE(sawWow64Target) << run.report.dump(1);
    // Complete: every process examined, nothing of any left uncompared.
    EXPECT_EQ(summary["incomplete"], 0) << run.output;
    EXPECT_EQ(summary["not_examined"], 0) << run.output;
    for (const auto& process : run.report["processes"])
        EXPECT_TRUE(process["complete"].get<bool>()) << process["name"] << ": " << process["coverage"].dump();
}

}  // namespace
}  // namespace corvalent
