// The console program's report and tables from hook records: the JSON of a
// small scanned process in both bitnesses against files checked by eye, and
// what the human table must name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli/finding_record.h"
#include "cli/report_json.h"
#include "cli/text_output.h"
#include "native/cli/scanned_process.h"

namespace corvalent::cli {
namespace {

RunReport ReportOf(const TProcess& process) {
    RunReport report;
    report.command = "scan";
    report.tool = {"0.9", process.Is64Bit ? "x86_64" : "i686", "HOST", "2026-12-14T05:00:00Z"};
    ProcessReport scanned = StartProcessReport(process);
    scanned.status = ProcessStatus::Examined;
    scanned.hasEntries = true;
    scanned.entries = DescribeEntries(process);
    scanned.scanned = true;
    scanned.findings = DescribeFindings(process, 3);
    report.processes.push_back(std::move(scanned));
    return report;
}

std::string Golden(const std::string& name) {
    std::ifstream file(std::string(CORVALENT_CLI_GOLDEN_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(CliReport, JsonOfEveryKindInBothBitnesses) {
    for (const bool is64 : {false, true}) {
        SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
        testing::ScannedProcess scanned(is64);
        const std::string json = ReportJson(ReportOf(scanned.process)).dump(2) + "\n";
        if (std::getenv("CORVALENT_WRITE_GOLDEN") != nullptr)
            std::ofstream(std::string(CORVALENT_CLI_GOLDEN_DIR) + (is64 ? "/report64.json" : "/report32.json")) << json;
        EXPECT_EQ(json, Golden(is64 ? "report64.json" : "report32.json")) << json;
    }
}

TEST(CliReport, IdsSurviveAnotherBaseAndNamesFollowExports) {
    testing::ScannedProcess here(true);
    testing::ScannedProcess there(true, 0x120000);
    const auto findings = DescribeFindings(here.process, 3);
    const auto moved = DescribeFindings(there.process, 3);
    ASSERT_EQ(findings.size(), moved.size());
    for (std::size_t k = 0; k < findings.size(); ++k) {
        EXPECT_EQ(findings[k].id, moved[k].id) << findings[k].type;
        EXPECT_NE(findings[k].address, moved[k].address);
    }
    // The patch is named after the export it lies in, its destination after the region and offset.
    EXPECT_EQ(findings[0].destinationModule, "<executable region>");  // what a baseline matches
    EXPECT_EQ(findings[0].function, "fixture.dll->HookSite1");
    EXPECT_EQ(findings[0].destinationText, "$exR500000+0x80");
    EXPECT_EQ(findings[1].function, "fixture.dll->HookSite1+0x100");  // the relocation, inside the same function
    EXPECT_EQ(findings[2].function, "kernel32.dll->Sleep");          // the import the slot should hold
    EXPECT_EQ(findings[3].function, "fixture.dll+0x3008");           // a data slot is not named after a nearby export
    // A thread: its id, where it started and its frames, each after the export it follows.
    EXPECT_EQ(findings[5].thread, 88u);
    EXPECT_EQ(findings[5].start, here.regionBase);
    EXPECT_EQ(findings[5].frames, (std::vector<std::string>{"kernel32.dll->Sleep+0x10", "$exR500000+0x106",
                                                            "kernel32.dll->CreateFileA+0x234"}));

    // A verbosity below a pointer's level hides it.
    EXPECT_EQ(DescribeFindings(here.process, 1).size(), findings.size() - 1);
}

TEST(CliReport, TableNamesTheHookedFunctions) {
    testing::ScannedProcess scanned(false);
    const std::string table = FindingsText(ReportOf(scanned.process).processes.front(), {});
    EXPECT_NE(table.find("[1234] victim.exe (32-bit): 6 findings"), std::string::npos) << table;
    EXPECT_NE(table.find("fixture.dll->HookSite1 "), std::string::npos) << table;
    EXPECT_NE(table.find("$exR500000+0x80 (through 1 relay)"), std::string::npos) << table;
    EXPECT_EQ(table.find('\x1b'), std::string::npos);  // no colours unless asked for
}

// A thread in code a runtime compiled is what the window's default view
// leaves out: unless the verbosity is given, the report lists it apart, and
// neither the table nor the count (the exit code's) takes it in.
TEST(CliReport, ThreadsInCompiledCodeAreDetailsUnlessTheVerbosityIsGiven) {
    testing::ScannedProcess scanned(true);
    for (const auto& hook : *scanned.process.Hooks)
        if (hook->Kind == hkThread) hook->Level = 3;
    RunReport report = ReportOf(scanned.process);
    ProcessReport& process = report.processes.front();
    ASSERT_EQ(process.findings.size(), 6u);
    const std::string threadId = process.findings.back().id;
    SetThreadDetailsApart(process);
    ASSERT_EQ(process.details.size(), 1u);
    EXPECT_EQ(process.details[0].id, threadId);
    EXPECT_EQ(process.findings.size(), 5u);
    EXPECT_EQ(report.FindingCount(), 5u);
    const auto json = ReportJson(report);
    EXPECT_EQ(json["summary"]["findings"], 5);
    const auto& details = json["processes"][0]["details"];
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0]["kind"], "thread");
    EXPECT_EQ(details[0]["level"], 3);
    const std::string table = FindingsText(process, {});
    EXPECT_NE(table.find("5 findings; 1 thread in code a runtime compiled, listed with --verbosity 3"), std::string::npos)
        << table;
    EXPECT_EQ(table.find(threadId), std::string::npos) << table;
}

}  // namespace
}  // namespace corvalent::cli
