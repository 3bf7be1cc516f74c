// Accepted findings and gaps: matched by what survives a reboot and ASLR,
// written and read back, edited by hand; a file the program does not fully
// understand is refused, never read as a wider acceptance.
#include <gtest/gtest.h>

#include "cli/baseline.h"
#include "native/cli/scanned_process.h"

namespace corvalent::cli {
namespace {

RunReport ScanOf(const TProcess& process) {
    RunReport report;
    ProcessReport scanned = StartProcessReport(process);
    scanned.status = ProcessStatus::Examined;
    scanned.scanned = true;
    scanned.judged = true;
    scanned.findings = DescribeFindings(process, 3);
    scanned.coverage = DescribeCoverage(process);
    report.processes.push_back(std::move(scanned));
    return report;
}

TEST(CliBaseline, WrittenBaselineAcceptsTheSameFindingsAndGapsAtAnotherBase) {
    testing::ScannedProcess before(true);
    std::string error;
    const auto baseline = Baseline::Parse(BaselineText(ScanOf(before.process)), error);
    ASSERT_TRUE(baseline.has_value()) << error;
    EXPECT_EQ(baseline->entries.size(), 6u);
    EXPECT_EQ(baseline->gaps.size(), 1u);

    testing::ScannedProcess afterReboot(true, 0x3450000);
    RunReport report = ScanOf(afterReboot.process);
    baseline->Apply(report);
    const ProcessReport& process = report.processes.front();
    EXPECT_TRUE(process.findings.empty());
    EXPECT_TRUE(process.coverage.empty());
    EXPECT_TRUE(process.Complete());
    EXPECT_EQ(Summarize(report).acceptedByBaseline, 6u);  // the thread finding too: kind, region kind and offset
    EXPECT_EQ(Summarize(report).acceptedGaps, 1u);
}

TEST(CliBaseline, MatchesKindTypeModuleRvaDestinationAndRegister) {
    testing::ScannedProcess scanned(false);
    const auto findings = DescribeFindings(scanned.process, 3);
    const FindingRecord& patch = findings.front();
    const FindingRecord& breakpoint = findings.at(4);
    ASSERT_EQ(breakpoint.kind, hkHardwareBreakpoint);
    const BaselineEntry exact{"VICTIM.EXE", hkPatch, "FIXTURE.DLL", 0x1100, "Inline - Detour [5 Bytes]",
                              "<executable region>", "", std::nullopt, ""};
    const BaselineEntry watch{std::nullopt, hkHardwareBreakpoint, "fixture.dll", 0x1100, std::nullopt, std::nullopt,
                              std::nullopt, BreakpointSlot{1, BreakpointSlot::OnWrite, 4}, ""};
    struct Case {
        const char* name;
        BaselineEntry entry;
        const FindingRecord* finding;
        bool accepts;
    };
    std::vector<Case> cases = {{"the same finding, names in other case", exact, &patch, true},
                               {"the same breakpoint", watch, &breakpoint, true}};
    auto changed = [&](const char* name, const BaselineEntry& from, auto change, bool accepts) {
        BaselineEntry entry = from;
        change(entry);
        cases.push_back({name, entry, from.kind == hkPatch ? &patch : &breakpoint, accepts});
    };
    changed("another destination module", exact, [](BaselineEntry& e) { e.destinationModule = "kernel32.dll"; }, false);
    changed("another destination export", exact, [](BaselineEntry& e) { e.destinationExport = "Sleep"; }, false);
    changed("any destination", exact, [](BaselineEntry& e) { e.destinationModule.reset(); e.destinationExport.reset(); },
            true);
    changed("an INT 3 accepted there, a detour found", exact, [](BaselineEntry& e) { e.type = "Inline - INT 3 "; }, false);
    changed("any caption", exact, [](BaselineEntry& e) { e.type.reset(); }, true);
    changed("another RVA", exact, [](BaselineEntry& e) { e.rva = 0x1101; }, false);
    changed("another kind", exact, [](BaselineEntry& e) { e.kind = hkRelocation; }, false);
    changed("another module", exact, [](BaselineEntry& e) { e.module = "kernel32.dll"; }, false);
    changed("no module at all", exact, [](BaselineEntry& e) { e.module.clear(); }, false);
    changed("another process", exact, [](BaselineEntry& e) { e.process = "other.exe"; }, false);
    changed("any process", exact, [](BaselineEntry& e) { e.process.reset(); }, true);
    changed("another register", watch, [](BaselineEntry& e) { e.breakpoint->Register = 0; }, false);
    changed("another condition", watch, [](BaselineEntry& e) { e.breakpoint->When = BreakpointSlot::OnAccess; }, false);
    changed("another length", watch, [](BaselineEntry& e) { e.breakpoint->Length = 1; }, false);
    changed("no register given", watch, [](BaselineEntry& e) { e.breakpoint.reset(); }, false);
    for (const Case& c : cases) EXPECT_EQ(c.entry.Accepts(*c.finding, "victim.exe"), c.accepts) << c.name;

    // Gaps: by module file name and reason; the process as a whole only where named.
    const GapRecord guarded{"fixture.dll", 0x4000, 0x1000, grGuarded, 0x104, 0};
    const GapRecord unopened{std::nullopt, 0, 0, grProcessNotOpened, std::nullopt, 0};
    EXPECT_TRUE((AcceptedGap{std::nullopt, "FIXTURE.DLL", grGuarded, ""}.Accepts(guarded, "victim.exe")));
    EXPECT_FALSE((AcceptedGap{std::nullopt, "fixture.dll", grNoAccess, ""}.Accepts(guarded, "victim.exe")));
    EXPECT_FALSE((AcceptedGap{std::nullopt, "kernel32.dll", grGuarded, ""}.Accepts(guarded, "victim.exe")));
    EXPECT_FALSE((AcceptedGap{"victim.exe", std::nullopt, grGuarded, ""}.Accepts(guarded, "victim.exe")));
    EXPECT_TRUE((AcceptedGap{"victim.exe", std::nullopt, grProcessNotOpened, ""}.Accepts(unopened, "victim.exe")));
    EXPECT_FALSE((AcceptedGap{"other.exe", std::nullopt, grProcessNotOpened, ""}.Accepts(unopened, "victim.exe")));
}

TEST(CliBaseline, HandEditedFilesAndTheirVerdicts) {
    std::string error;
    const auto edited = Baseline::Parse(R"({"schema_version": 1, "accepted": [
        {"kind": "iat", "module": "fixture.dll", "rva": 8200, "comment": "our own shim, any process, any target"}]})",
                                        error);
    ASSERT_TRUE(edited.has_value()) << error;
    EXPECT_EQ(edited->entries.front().rva, 0x2008u);
    EXPECT_EQ(edited->entries.front().comment, "our own shim, any process, any target");
    EXPECT_FALSE(edited->entries.front().process.has_value());
    EXPECT_FALSE(edited->entries.front().type.has_value());

    const std::string v2 = R"({"schema_version": 2, )";
    const std::vector<std::pair<std::string, const char*>> refused = {
        {"{", "parse error"},
        {R"({"accepted": []})", "no \"schema_version\""},
        {R"({"schema_version": 3, "accepted": []})", "\"schema_version\" 3 is not one this program reads"},
        {R"({"schema_version": "2", "accepted": []})", "is not one this program reads"},
        {v2 + R"("accepted": [], "acepted_gaps": []})", "unknown key \"acepted_gaps\""},
        {v2 + R"("accepted": {}})", "no \"accepted\" list"},
        {v2 + R"("accepted": [{"kind": "teleport", "module": "a.dll", "rva": "0x10"}]})", "accepted entry 1: no known \"kind\""},
        {v2 + R"("accepted": [{"kind": "patch", "rva": "0x10"}]})", "no \"module\""},
        {v2 + R"("accepted": [{"kind": "hardware-breakpoint", "module": "", "rva": 0, "register": "Dr0", "access": "write", "length": 4}]})",
         "an empty \"module\""},
        {v2 + R"("accepted": [{"kind": "patch", "module": "a.dll", "rva": "0xZZ"}]})", "no \"rva\""},
        {v2 + R"("accepted": [{"kind": "patch", "module": 7, "rva": 1}]})", "\"module\" is not a text"},
        {v2 + R"("accepted": [{"kind": "patch", "module": "a.dll", "rva": 1}, {"kind": "patch", "module": "a.dll", "rva": 1, "modul": "b.dll"}]})",
         "accepted entry 2: unknown key \"modul\""},
        {v2 + R"("accepted": [{"kind": "hardware-breakpoint", "module": "a.dll", "rva": 1}]})", "needs \"register\""},
        {v2 + R"("accepted": [{"kind": "hardware-breakpoint", "module": "a.dll", "rva": 1, "register": "Dr4", "access": "write", "length": 4}]})",
         "not Dr0 to Dr3"},
        {v2 + R"("accepted": [{"kind": "hardware-breakpoint", "module": "a.dll", "rva": 1, "register": "Dr0", "access": "write", "length": 3}]})",
         "not 1, 2, 4 or 8"},
        {v2 + R"("accepted": [{"kind": "patch", "module": "a.dll", "rva": 1, "register": "Dr0"}]})", "belong to hardware breakpoints only"},
        {v2 + R"("accepted": [], "accepted_gaps": [{"module": "a.dll", "reason": "sleepy"}]})", "accepted gap 1: no known \"reason\""},
        {v2 + R"("accepted": [], "accepted_gaps": [{"reason": "guarded"}]})", "no \"module\""},
        {v2 + R"("accepted": [], "accepted_gaps": [{"module": null, "reason": "process-not-opened"}]})", "needs its \"process\""},
        {v2 + R"("accepted": [], "accepted_gaps": [{"module": "a.dll", "reason": "stopped"}]})", "never a known state"},
    };
    for (const auto& [text, reason] : refused) {
        error.clear();
        EXPECT_FALSE(Baseline::Parse(text, error).has_value()) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << text << " gave: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// A finding outside every module has nothing a baseline could name it by.
TEST(CliBaseline, FindingsOutsideEveryModuleAreNeverWritten) {
    testing::ScannedProcess scanned(true);
    RunReport report = ScanOf(scanned.process);
    FindingRecord loose = report.processes.front().findings.front();
    loose.module.clear();
    report.processes.front().findings.push_back(loose);
    Baseline written;
    written.AcceptAll(report.processes.front());
    EXPECT_EQ(written.entries.size(), 6u);
    std::string error;
    EXPECT_TRUE(Baseline::Parse(written.Text(), error).has_value()) << error;
}

}  // namespace
}  // namespace corvalent::cli
