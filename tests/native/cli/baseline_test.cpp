// Accepted findings: matched by what survives a reboot and ASLR, written and
// read back, edited by hand.
#include <gtest/gtest.h>

#include "cli/baseline.h"
#include "native/cli/scanned_process.h"

namespace corvalent::cli {
namespace {

RunReport ScanOf(const TProcess& process) {
    RunReport report;
    ProcessReport scanned = StartProcessReport(process);
    scanned.scanned = true;
    scanned.findings = DescribeFindings(process, 3);
    report.processes.push_back(std::move(scanned));
    return report;
}

TEST(CliBaseline, WrittenBaselineAcceptsTheSameFindingsAtAnotherBase) {
    testing::ScannedProcess before(true);
    std::string error;
    const auto baseline = Baseline::Parse(BaselineText(ScanOf(before.process)), error);
    ASSERT_TRUE(baseline.has_value()) << error;
    EXPECT_EQ(baseline->entries.size(), 6u);

    testing::ScannedProcess afterReboot(true, 0x3450000);
    RunReport report = ScanOf(afterReboot.process);
    baseline->Apply(report);
    EXPECT_TRUE(report.processes.front().findings.empty());
    EXPECT_EQ(report.AcceptedCount(), 6u);  // the thread finding too: kind, region kind and offset
}

TEST(CliBaseline, MatchesKindModuleRvaAndDestination) {
    testing::ScannedProcess scanned(false);
    const auto findings = DescribeFindings(scanned.process, 3);
    const FindingRecord& patch = findings.front();
    const BaselineEntry exact{"VICTIM.EXE", hkPatch, "FIXTURE.DLL", 0x1100, "<executable region>", "", ""};
    struct Case {
        const char* name;
        BaselineEntry entry;
        bool accepts;
    };
    std::vector<Case> cases = {{"the same finding, names in other case", exact, true}};
    auto changed = [&](const char* name, auto change, bool accepts) {
        BaselineEntry entry = exact;
        change(entry);
        cases.push_back({name, entry, accepts});
    };
    changed("another destination module", [](BaselineEntry& e) { e.destinationModule = "kernel32.dll"; }, false);
    changed("another destination export", [](BaselineEntry& e) { e.destinationExport = "Sleep"; }, false);
    changed("any destination", [](BaselineEntry& e) { e.destinationModule.reset(); e.destinationExport.reset(); }, true);
    changed("another RVA", [](BaselineEntry& e) { e.rva = 0x1101; }, false);
    changed("another kind", [](BaselineEntry& e) { e.kind = hkRelocation; }, false);
    changed("another module", [](BaselineEntry& e) { e.module = "kernel32.dll"; }, false);
    changed("another process", [](BaselineEntry& e) { e.process = "other.exe"; }, false);
    changed("any process", [](BaselineEntry& e) { e.process.reset(); }, true);
    for (const Case& c : cases) EXPECT_EQ(c.entry.Accepts(patch, "victim.exe"), c.accepts) << c.name;
}

TEST(CliBaseline, HandEditedFilesAndTheirErrors) {
    std::string error;
    const auto edited = Baseline::Parse(R"({"accepted": [
        {"kind": "iat", "module": "fixture.dll", "rva": 8200, "comment": "our own shim, any process, any target"}]})",
                                        error);
    ASSERT_TRUE(edited.has_value()) << error;
    EXPECT_EQ(edited->entries.front().rva, 0x2008u);
    EXPECT_EQ(edited->entries.front().comment, "our own shim, any process, any target");
    EXPECT_FALSE(edited->entries.front().process.has_value());

    const std::vector<std::pair<const char*, const char*>> broken = {
        {"{", "parse error"},
        {R"({"accepted": {}})", "no \"accepted\" list"},
        {R"({"accepted": [{"kind": "teleport", "module": "a.dll", "rva": "0x10"}]})", "no known \"kind\""},
        {R"({"accepted": [{"kind": "patch", "rva": "0x10"}]})", "no \"module\""},
        {R"({"accepted": [{"kind": "patch", "module": "a.dll", "rva": "0xZZ"}]})", "no \"rva\""},
        {R"({"accepted": [{"kind": "patch", "module": 7, "rva": 1}]})", "\"module\" is not a text"},
    };
    for (const auto& [text, reason] : broken) {
        error.clear();
        EXPECT_FALSE(Baseline::Parse(text, error).has_value()) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << text << " gave: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace corvalent::cli
