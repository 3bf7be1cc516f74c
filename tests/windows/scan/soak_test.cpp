// Three hundred full scans of the hooked target in a row, each as the console
// program runs one (a fresh process list, the listing with the address-space
// walk, every scanner, hardware breakpoints): the target lives on with its
// hooks in place, every scan gives the same findings, and the scanner's
// handles and private bytes stay flat.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <string>
#include <vector>

#include "cli/process_work.h"
#include "core/format.h"
#include "core/options.h"
#include "live_system.h"
#include "scan_target_session.h"

namespace corvalent {
namespace {

constexpr int kScans = 300;
constexpr int kSettlingScans = 10;  // caches and the heap grow to their working size

struct Usage {
    DWORD handles = 0;
    SIZE_T privateBytes = 0;
};

Usage OwnUsage() {
    Usage usage;
    GetProcessHandleCount(GetCurrentProcess(), &usage.handles);
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters))
        usage.privateBytes = counters.PrivateUsage;
    return usage;
}

std::vector<std::string> Describe(const cli::ProcessReport& report) {
    std::vector<std::string> lines;
    for (const cli::FindingRecord& finding : report.findings)
        lines.push_back(Format("%s %s %s 0x%x -> 0x%x %s", finding.id, finding.type, finding.function, finding.address,
                               finding.destination, finding.info));
    return lines;
}

bool StillRunning(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return false;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

TEST(Soak, FullScansOfTheHookedTargetStayTheSameAndFlat) {
    const testing::ScanTargetSession& target = testing::ScanTargetSession::Hooked();
    ASSERT_TRUE(target.Ready()) << "the scan target did not start";
    ResetOptionsToBuiltIn();
    testing::LiveSystem live;
    const cli::ScanChoices everything;

    std::vector<std::string> first;
    Usage settled;
    for (int scan = 0; scan < kScans; ++scan) {
        TProcess* process = live.Process(target.Pid());
        ASSERT_NE(process, nullptr) << "the target is gone after " << scan << " scans";
        const cli::ProcessReport report = cli::ScanOneProcess(*process, live.environment, everything);
        cli::ReleaseScan(*process);
        ASSERT_TRUE(report.scanned) << "scan " << scan << ": " << report.error;
        const std::vector<std::string> findings = Describe(report);
        if (scan == 0) {
            first = findings;
            ASSERT_GE(first.size(), 10u) << "the hooked target shows too few findings";
        } else {
            ASSERT_EQ(findings, first) << "scan " << scan << " differs from the first";
        }
        if (scan + 1 == kSettlingScans) settled = OwnUsage();
    }
    EXPECT_TRUE(StillRunning(target.Pid()));

    const Usage last = OwnUsage();
    EXPECT_LE(last.handles, settled.handles + settled.handles / 50 + 1)
        << "handles: " << settled.handles << " after " << kSettlingScans << " scans, " << last.handles << " after " << kScans;
    EXPECT_LE(last.privateBytes, settled.privateBytes + settled.privateBytes / 20)
        << "private bytes: " << settled.privateBytes << " after " << kSettlingScans << " scans, " << last.privateBytes
        << " after " << kScans;
    std::printf("handles %lu -> %lu, private bytes %zu -> %zu, %zu findings per scan\n", settled.handles, last.handles,
                settled.privateBytes, last.privateBytes, first.size());
}

}  // namespace
}  // namespace corvalent
