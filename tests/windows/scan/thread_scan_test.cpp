// The thread scan against a real process: three threads that sleep in
// private code as implants do are reported with the right captions and their
// call stacks, by the engine and by the console program; the target's other
// threads (its main thread, Wine's own) are not.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "cli_run.h"
#include "core/format.h"
#include "discovery/code_injections.h"
#include "discovery/mappings.h"
#include "discovery/module_list.h"
#include "engine/thread_scan.h"
#include "live_system.h"
#include "scan_target_session.h"
#include "views/coverage_lines.h"
#include "views/finding_names.h"
#include "views/thread_rows.h"

namespace corvalent {
namespace {

using testing::ScanTargetSession;
using Finding = std::tuple<std::uint32_t, std::string, std::uint64_t>;  // thread, caption, address

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Each caller
// therefore asserts Ready() again before it goes on.
const ScanTargetSession& SleepingThreads() {
    const auto& target = ScanTargetSession::Get(L"threads");
    EXPECT_TRUE(target.Ready()) << "the scan target did not start";
    return target;
}

// threadA is expected twice, once for its start address and once for a return address on its
// stack; the other two only for a return address. Being a set, it ignores the order of findings
// and folds equal ones together.
std::set<Finding> Expected(const ScanTargetSession& target) {
    const auto thread = [&](const char* name) { return static_cast<std::uint32_t>(target.Value(name)); };
    return {{thread("threadA"), "Thread - Start in unbacked code", target.Value("codeA")},
            {thread("threadA"), "Thread - Return into unbacked code", target.Value("returnA")},
            {thread("threadB"), "Thread - Return into unbacked code", target.Value("returnB")},
            {thread("threadC"), "Thread - Return into non-executable memory", target.Value("returnC")}};
}

TEST(ThreadScanEndToEnd, SleepingImplantThreadsAreReportedWithTheirStacks) {
    const auto& target = SleepingThreads();
    ASSERT_TRUE(target.Ready());
    testing::LiveSystem live;
    TProcess* process = live.Process(target.Pid());
    ASSERT_NE(process, nullptr);
    ASSERT_GT(GetModules(*process, live.environment), 0);
    GetMappings(*process, live.environment);
    FindCodeInjections(*process, live.environment);
    StartScan(*process);
    // ScanProcess is not called, so the hook list holds the thread scan's findings alone, which
    // the check of the kind below relies on.
    ScanThreads(*process, live.environment);

    std::set<Finding> found;
    for (const auto& hook : *process->Hooks) {
        SCOPED_TRACE(hook->TypeText + " | " + hook->ObjectText + " | " + hook->InfoText + " | " +
                     views::CallStackText(*hook, *process));
        // For a thread finding, Size holds the thread id.
        const auto thread = static_cast<std::uint32_t>(hook->Size);
        found.insert({thread, hook->TypeText, hook->Address});
        EXPECT_EQ(hook->Kind, hkThread);
        EXPECT_EQ(hook->Level, 0);
        // The walk went from the wait in ntdll through the private code to the thread's first frame.
        const std::uint64_t privateReturn = thread == target.Value("threadA")   ? target.Value("returnA")
                                            : thread == target.Value("threadB") ? target.Value("returnB")
                                                                                : target.Value("returnC");
        // Asserted first because front() and back() below need a list that is not empty.
        ASSERT_GE(hook->Frames.size(), 4u);
        // Frames run from the innermost outwards, so the first is the wait and the last the
        // thread's start. rfind with position 0 tests for a prefix.
        EXPECT_EQ(views::AddressName(*process, hook->Frames.front(), views::Naming::NearestExport).rfind("ntdll.dll", 0), 0u);
        EXPECT_NE(std::find(hook->Frames.begin(), hook->Frames.end(), privateReturn), hook->Frames.end());
        EXPECT_EQ(views::AddressName(*process, hook->Frames.back(), views::Naming::NearestExport).rfind("ntdll.dll->RtlUserThreadStart", 0), 0u);
    }
    // Comparing whole sets fails on a missing finding as well as on an extra one, such as a report
    // of the main thread.
    EXPECT_EQ(found, Expected(target));
    for (const TCoverageGap& gap : process->Coverage) ADD_FAILURE() << views::GapLine(gap, *process);
}

TEST(ThreadScanEndToEnd, TheConsoleReportsTheThreadsAndTheirFrames) {
    const auto& target = SleepingThreads();
    ASSERT_TRUE(target.Ready());
    const testing::CliRun run = testing::RunCli(L"scan " + std::to_wstring(target.Pid()) + L" --json {json}");
    // The exit code is 1 when there are findings and 0 when there are none, as the run without the
    // thread scan shows below.
    EXPECT_EQ(run.exitCode, 1) << run.output;
    ASSERT_TRUE(run.report.is_object()) << run.output;
    std::set<Finding> found;
    // One process id was asked for, so its findings are in the first entry.
    for (const auto& finding : run.report["processes"].at(0)["findings"]) {
        SCOPED_TRACE(finding.dump());
        ASSERT_EQ(finding["kind"], "thread");
        const auto thread = finding["thread"].get<std::uint32_t>();
        // The report gives the address as hexadecimal text, so it is turned back into a number to
        // compare with what the target reported.
        found.insert({thread, finding["type"], std::stoull(finding["address"].get<std::string>(), nullptr, 16)});
        ASSERT_TRUE(finding["start"].is_string());
        // Only threadA starts in the private code, so it is the only one whose start address is
        // checked exactly.
        if (thread == target.Value("threadA")) {
            EXPECT_EQ(finding["start"], testing::Hex(target.Value("codeA")));
        }
        ASSERT_TRUE(finding["frames"].is_array());
        bool sleeps = false;
        // The "+0x" asks for an offset into SleepEx, as a return address has:
        // "x.dll->SleepEx+0x9e" matches, the bare function name does not.
        for (const auto& frame : finding["frames"]) sleeps = sleeps || frame.get<std::string>().find("->SleepEx+0x") != std::string::npos;
        EXPECT_TRUE(sleeps) << "no frame names SleepEx";
        // The finding's id from the JSON report must also appear in the console text, so that the
        // two can be matched.
        EXPECT_NE(run.output.find(finding["id"].get<std::string>()), std::string::npos);
    }
    EXPECT_EQ(found, Expected(target));

    // Without the thread scan the target has nothing to report.
    const testing::CliRun without = testing::RunCli(L"scan " + std::to_wstring(target.Pid()) + L" --no-threads");
    // The same target now gives exit code 0, which shows that its findings came from the thread
    // scan alone.
    EXPECT_EQ(without.exitCode, 0) << without.output;
}

}  // namespace
}  // namespace corvalent
