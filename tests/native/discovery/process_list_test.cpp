/*
 * Checks the process listing and the host checks it relies on against a simulated system.
 * ListProcesses rebuilds the list from a snapshot, leaves out the tool's own process, and then
 * asks about path, read access, bitness and icon; a query that fails leaves its field at the
 * default and keeps the record. HostIsWow64 decides whether a 32-bit tool asks for bitness at all,
 * and being a global it is reset around each fixture test.
 */
#include "discovery/process.h"

#include <gtest/gtest.h>

#include "support/log_fixture.h"
#include "support/simulated_system.h"
#include "target/host_checks.h"

namespace corvalent {
namespace {

// Stands in for the icon list: it keeps the paths it was asked for and hands out indexes from 1
// up, so 0 in a record means that no icon was added.
class RecordingIcons final : public IconSink {
public:
    std::optional<std::int32_t> AddFileIcon(const std::string& path) override {
        // Recorded before the refusal below, so a refused path also uses up a number.
        paths.push_back(path);
        if (path.find("noicon") != std::string::npos) return std::nullopt;
        return static_cast<std::int32_t>(paths.size());
    }
    std::vector<std::string> paths;
};

class ProcessListTest : public testing::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        HostIsWow64 = false;
        // The snapshot gives pid 0 no name; the listing is expected to supply "Idle Process"
        // itself.
        system_.AddProcess(0, "");  // the idle process
        auto& demo = system_.AddProcess(1234, "demo.exe");
        demo.imageDevicePath = "\\Device\\HarddiskVolume1\\apps\\demo.exe";
        demo.threads = {{.id = 20}, {.id = 21}};
        system_.AddProcess(system_.selfPid, "corvalent.exe").imageDevicePath = "\\Device\\HarddiskVolume1\\c.exe";
    }
    void TearDown() override {
        HostIsWow64 = false;
        LoggedTest::TearDown();
    }

    testing::SimulatedSystem system_;
    RecordingIcons icons_;
    TProcList list_;
};

TEST_F(ProcessListTest, ListsEveryProcessButItsOwnInSnapshotOrder) {
    // The processes are keyed by pid, so this is the idle process and not merely the first one.
    system_.processes[0].openDenied = true;
    ASSERT_TRUE(ListProcesses(list_, system_, &icons_));
    ASSERT_EQ(list_.Count(), 2u);

    const TProcess& idle = list_.Items(0);
    EXPECT_EQ(idle.Pid, 0u);
    EXPECT_EQ(idle.Name, "Idle Process");
    EXPECT_FALSE(idle.HasImagePath);
    EXPECT_FALSE(idle.CanRead);
    EXPECT_EQ(idle.IconIndex, 0);
    EXPECT_TRUE(Logged("[01:02:03] Error opening Process [0] (Idle Process)."));

    const TProcess& demo = list_.Items(1);
    EXPECT_EQ(demo.Name, "demo.exe");
    EXPECT_TRUE(demo.HasImagePath);
    EXPECT_TRUE(demo.CanRead);
    EXPECT_EQ(demo.ImagePath, "C:\\apps\\demo.exe");
    EXPECT_EQ(demo.IconIndex, 1);
    EXPECT_EQ(demo.ThreadIds, (std::vector<std::uint32_t>{20, 21}));
    EXPECT_EQ(demo.ThreadCount, 2u);
    // The main thread is the first of the two threads in the snapshot.
    EXPECT_EQ(demo.MainThreadId, 20u);
    EXPECT_FALSE(demo.IsWow64);
    EXPECT_EQ(demo.Modules.Count(), 0u);
    // The idle process has no image path, so the sink was never asked about it.
    EXPECT_EQ(icons_.paths, (std::vector<std::string>{"C:\\apps\\demo.exe"}));

    // Refreshing leaves exactly one record per process.
    ASSERT_TRUE(ListProcesses(list_, system_, &icons_));
    EXPECT_EQ(list_.Count(), 2u);
}

TEST_F(ProcessListTest, AccessAndPathFailuresLeaveTheRecordWithoutThem) {
    auto& service = system_.AddProcess(500, "service.exe");
    service.imageDevicePath = "\\Device\\HarddiskVolume1\\noicon\\service.exe";
    // Denies reading but not opening, so the path can still be found while CanRead stays false.
    service.readDenied = true;  // can be queried, not read
    service.fullQueryDenied = true;  // a protected process grants only limited queries
    system_.AddProcess(600, "nopath.exe");  // the path query fails
    ASSERT_TRUE(ListProcesses(list_, system_, &icons_));

    const TProcess* protectedService = list_.FindByPid(500);
    ASSERT_NE(protectedService, nullptr);
    EXPECT_EQ(protectedService->ImagePath, "C:\\noicon\\service.exe");
    EXPECT_FALSE(protectedService->CanRead);
    EXPECT_EQ(protectedService->IconIndex, 0);  // no icon: the program's own
    EXPECT_TRUE(protectedService->BitnessKnown);

    const TProcess* noPath = list_.FindByPid(600);
    ASSERT_NE(noPath, nullptr);
    EXPECT_FALSE(noPath->HasImagePath);
    EXPECT_TRUE(noPath->ImagePath.empty());
    // Read access and path are settled independently: losing the path does not make the process
    // unreadable.
    EXPECT_TRUE(noPath->CanRead);
    EXPECT_EQ(noPath->IconIndex, 0);
}

TEST_F(ProcessListTest, Wow64IsOnlyAskedUnderWow64AndAFailedQueryIsLogged) {
    system_.processes[1234].wow64 = true;
    auto& broken = system_.AddProcess(700, "broken.exe");
    // An empty value makes the WOW64 query itself fail, as opposed to answering no.
    broken.wow64 = std::nullopt;
    ASSERT_TRUE(ListProcesses(list_, system_, nullptr));
    // With HostIsWow64 false the simulated answer "true" is not used, and the missing error line
    // shows that the broken process was not asked either.
    EXPECT_FALSE(list_.FindByPid(1234)->IsWow64);
    EXPECT_FALSE(Logged("[01:02:03] IsWow64: bad process handle"));

    HostIsWow64 = true;
    ASSERT_TRUE(ListProcesses(list_, system_, nullptr));
    EXPECT_TRUE(list_.FindByPid(1234)->IsWow64);
    // A failed query counts as not WOW64, but BitnessKnown stays false, which tells this default
    // from a real answer.
    EXPECT_FALSE(list_.FindByPid(700)->IsWow64);
    EXPECT_TRUE(Logged("[01:02:03] IsWow64: bad process handle"));
    EXPECT_FALSE(list_.FindByPid(1234)->Is64Bit);  // a 32-bit process on a 64-bit system
    EXPECT_FALSE(list_.FindByPid(700)->BitnessKnown);
    system_.processes[700].wow64 = false;
    ASSERT_TRUE(ListProcesses(list_, system_, nullptr));
    // On a 64-bit host a process that is not WOW64 is native, hence 64-bit.
    EXPECT_TRUE(list_.FindByPid(700)->Is64Bit);
    EXPECT_TRUE(list_.FindByPid(700)->BitnessKnown);
    // Nothing can be asked of a process that cannot be opened: its bitness is a guess.
    system_.processes[700].openDenied = true;
    ASSERT_TRUE(ListProcesses(list_, system_, nullptr));
    EXPECT_FALSE(list_.FindByPid(700)->BitnessKnown);

    // A 64-bit tool asks every process, and every non-WOW64 process is 64-bit.
    HostIsWow64 = false;
    system_.tool64 = true;
    ASSERT_TRUE(ListProcesses(list_, system_, nullptr));
    EXPECT_TRUE(list_.FindByPid(1234)->IsWow64);
    EXPECT_FALSE(list_.FindByPid(1234)->Is64Bit);
    // Process 700 still refuses to be opened, yet it is listed as 64-bit.
    EXPECT_TRUE(list_.FindByPid(700)->Is64Bit);
}

TEST_F(ProcessListTest, AFailedSnapshotLeavesTheListEmpty) {
    // Fills the list first, so that the count of 0 below proves the failed call cleared it.
    ASSERT_TRUE(ListProcesses(list_, system_, nullptr));
    system_.snapshotStatus = static_cast<NtStatus>(0xC0000004);
    EXPECT_FALSE(ListProcesses(list_, system_, nullptr));
    EXPECT_EQ(list_.Count(), 0u);
    EXPECT_TRUE(Logged("[01:02:03] (Listing processes) Native Error [0xC0000004]"));
}

TEST(HostChecks, VersionWordTextAndWow64) {
    // 2600 is 0x0A28 and forms the upper half; below it come the minor version 1 and the major
    // version 5 as one byte each, giving 0x0A280105. The last field does not enter the word.
    EXPECT_EQ(ComputeVersionWord({true, 5, 1, 2600, 2}), 0x0A280105u);
    EXPECT_EQ(ComputeVersionWord({false, 5, 1, 2600, 2}), 0xF0000000u);
    // A version without a known name, such as 6.2 or 10.0, keeps its numbers and gets empty
    // parentheses.
    const struct {
        std::uint32_t major, minor;
        std::string text;
    } cases[] = {{5, 1, "[VER 5.1 (Windows XP)]"}, {6, 1, "[VER 6.1 (Windows 7)]"}, {6, 2, "[VER 6.2 ()]"},
                 {4, 0, "[VER 4.0 (Windows NT 3/4)]"}, {10, 0, "[VER 10.0 ()]"}};
    testing::SimulatedSystem system;
    for (const auto& c : cases) {
        system.versionFields = {true, c.major, c.minor, 1000, 2};
        ASSERT_TRUE(DetectOsVersion(system));
        EXPECT_EQ(OsVersionText, c.text);
        EXPECT_EQ(OsMajorVersion, c.major);
        EXPECT_EQ(OsMinorVersion, c.minor);
    }
    system.versionFields.ntFamily = false;
    EXPECT_FALSE(DetectOsVersion(system));

    testing::RecordingLogSink log;
    AttachLogSink(&log);
    system.selfWow64 = true;
    EXPECT_TRUE(IsHostWow64(system));
    // A failed query is reported as not WOW64 and logged. The single line expected below also
    // shows that the successful query before it logged nothing.
    system.selfWow64 = std::nullopt;
    EXPECT_FALSE(IsHostWow64(system));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].text.find("IsWow64: bad process handle"), std::string::npos);
    EXPECT_EQ(log.Lines()[0].color, LogColor::Red);
    // The sink is a local object, so it has to be detached before it goes out of scope, or later
    // log lines would go to a dead object.
    AttachLogSink(nullptr);
}

}  // namespace
}  // namespace corvalent
