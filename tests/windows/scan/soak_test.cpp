// Three hundred full scans of the hooked target in a row, each as the console
// program runs one (a fresh process list, the listing with the address-space
// walk, every scanner, hardware breakpoints): the target lives on with its
// hooks in place, every scan gives the same findings, and the scanner's
// handles and private bytes stay flat.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
    std::size_t handles = 0;
    std::size_t privateBytes = 0;
};

// The system's handle table, as NtQuerySystemInformation gives it (Wine
// answers GetProcessHandleCount with 0).
struct SystemHandleEntry {
    USHORT ownerPid;
    USHORT creatorBackTraceIndex;
    UCHAR objectType;
    UCHAR attributes;
    USHORT value;
    PVOID object;
    ULONG grantedAccess;
};
struct SystemHandles {
    ULONG count;
    SystemHandleEntry entries[1];
};
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

std::size_t OwnHandleCount() {
    using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return 0;
    std::vector<std::uint8_t> buffer(0x10000);
    LONG status = kInfoLengthMismatch;
    for (int attempt = 0; attempt < 16 && status == kInfoLengthMismatch; ++attempt) {
        ULONG needed = 0;
        status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == kInfoLengthMismatch) buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 0x1000));
    }
    if (status < 0) return 0;
    const auto* table = reinterpret_cast<const SystemHandles*>(buffer.data());
    const USHORT self = static_cast<USHORT>(GetCurrentProcessId());
    std::size_t count = 0;
    for (ULONG i = 0; i < table->count; ++i) count += table->entries[i].ownerPid == self ? 1 : 0;
    return count;
}

// Committed private memory of this process, region by region.
std::size_t OwnPrivateBytes() {
    std::size_t total = 0;
    MEMORY_BASIC_INFORMATION region{};
    for (auto* at = static_cast<std::uint8_t*>(nullptr); VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<std::uint8_t*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
    }
    return total;
}

Usage OwnUsage() { return {OwnHandleCount(), OwnPrivateBytes()}; }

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
    ASSERT_NE(settled.handles, 0u) << "the handle table could not be read";
    ASSERT_NE(settled.privateBytes, 0u);
    std::printf("handles %zu -> %zu, private bytes %zu -> %zu, %zu findings per scan\n", settled.handles, last.handles,
                settled.privateBytes, last.privateBytes, first.size());
}

}  // namespace
}  // namespace corvalent
