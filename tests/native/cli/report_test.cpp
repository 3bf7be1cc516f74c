// The console program's report and tables from hook records: the JSON of a
// small scanned process in both bitnesses against files checked by eye, what
// the human table must name, and names no reader could take (bytes that are
// not UTF-8, NULs, huge names) in every output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli/finding_record.h"
#include "cli/report_json.h"
#include "cli/report_stream.h"
#include "cli/text_output.h"
#include "native/cli/scanned_process.h"

namespace corvalent::cli {
namespace {

using Json = nlohmann::json;

const std::string kReplacement = "\xEF\xBF\xBD";

RunReport ReportOf(const TProcess& process) {
    RunReport report;
    report.command = "scan";
    report.tool = {"0.9.0", process.Is64Bit ? "x86_64" : "i686", "HOST", "2026-12-14T05:00:00Z"};
    report.request.command = Command::Scan;
    report.request.targets = {"1234"};
    ProcessReport scanned = StartProcessReport(process);
    scanned.status = ProcessStatus::Examined;
    scanned.hasEntries = true;
    scanned.entries = DescribeEntries(process);
    scanned.scanned = true;
    scanned.findings = DescribeFindings(process, 3);
    scanned.judged = true;
    scanned.coverage = DescribeCoverage(process);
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
        const std::string json = JsonText(ReportJson(ReportOf(scanned.process)), 2) + "\n";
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
    // The breakpoint's register, condition and length, as its control register gave them.
    ASSERT_TRUE(findings[4].breakpoint.has_value());
    EXPECT_EQ(RegisterName(*findings[4].breakpoint), "Dr1");
    EXPECT_EQ(ConditionId(findings[4].breakpoint->When), "write");
    EXPECT_EQ(findings[4].breakpoint->Length, 4u);
    // A thread: its id, where it started and its frames, each after the export it follows.
    EXPECT_EQ(findings[5].thread, 88u);
    EXPECT_EQ(findings[5].start, here.regionBase);
    EXPECT_EQ(findings[5].frames, (std::vector<std::string>{"kernel32.dll->Sleep+0x10", "$exR500000+0x106",
                                                            "kernel32.dll->CreateFileA+0x234"}));

    // A verbosity below a pointer's level hides it.
    EXPECT_EQ(DescribeFindings(here.process, 1).size(), findings.size() - 1);
}

// Two keys whose CRC-32 is the same (found by search) still get ids of their own.
TEST(CliReport, IdsAreUniqueWhateverTheirChecksum) {
    TProcess process;
    process.Name = "victim.exe";
    auto module = std::make_unique<TModule>();
    module->Owner = &process;
    module->Name = "big.dll";
    module->Path = "C:\\apps\\big.dll";
    module->Base = 0x10000000;
    module->Size = 0x2000000;
    TModule& big = process.Modules.Add(std::move(module));
    StartScan(process);
    for (const std::uint64_t rva : {0xF5CC2Eull, 0x1108808ull}) {
        auto hook = std::make_unique<THook>();
        hook->Process = &process;
        hook->Module = &big;
        hook->Address = big.Base + rva;
        process.Hooks->Add(std::move(hook));
    }
    const std::vector<FindingRecord> findings = DescribeFindings(process, 3);
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_NE(FindingKey(findings[0]), FindingKey(findings[1]));
    EXPECT_EQ(findings[0].id, "f9b7fe33");
    EXPECT_EQ(findings[1].id, "f9b7fe33-2");
    EXPECT_TRUE(SameId(findings[1].id, "F9B7FE33-2")) << findings[1].id;
}

TEST(CliReport, TableNamesTheHookedFunctionsAndTheGaps) {
    testing::ScannedProcess scanned(false);
    const std::string table = FindingsText(ReportOf(scanned.process).processes.front(), {});
    EXPECT_NE(table.find("[1234] victim.exe (32-bit): 6 findings\n  incomplete: 1 gap, see --json\n"), std::string::npos)
        << table;
    EXPECT_NE(table.find("fixture.dll->HookSite1 "), std::string::npos) << table;
    EXPECT_NE(table.find("$exR500000+0x80 (through 1 relay)"), std::string::npos) << table;
    EXPECT_EQ(table.find('\x1b'), std::string::npos);  // no colours unless asked for
    // The technique column: the ATT&CK id, or the label where ATT&CK names none.
    EXPECT_NE(table.find("  TECHNIQUE  "), std::string::npos) << table;
    EXPECT_NE(table.find("  T1056.004               fixture.dll->HookSite1 "), std::string::npos) << table;
    EXPECT_NE(table.find("  exception-handler hook  "), std::string::npos) << table;
}

// A thread in code a runtime compiled is what the window's default view
// leaves out: unless the verbosity is given, the report and its stream list
// it apart, and neither the table nor the count (the exit code's) takes it in.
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
    EXPECT_EQ(Summarize(report).findings, 5u);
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

    std::ostringstream lines;
    ReportStream stream(&lines);
    stream.Process(process);
    const Json line = Json::parse(lines.str());
    ASSERT_EQ(line["details"].size(), 1u);
    EXPECT_EQ(line["details"][0]["id"], threadId);
    EXPECT_EQ(line["details"][0]["frames"].size(), 3u);

    // A process whose only finding is such a thread exits as a clean one.
    process.findings.clear();
    process.coverage.clear();
    EXPECT_EQ(OutcomeCode(Summarize(report)), kExitClean);
}

// A process whose name, and a module whose export names, hold what no JSON
// reader takes: every output parses, the bad bytes are U+FFFD, and a name
// that only looks like another stays itself.
TEST(CliReport, EveryNameReachesEveryOutputAsUtf8) {
    struct Case {
        const char* what;
        std::string name;
        std::string expected;  // how the report spells it
    };
    const std::vector<Case> cases = {
        {"Latin-1 e acute", "Jos\xE9.exe", "Jos" + kReplacement + ".exe"},
        {"a Shift-JIS pair", "\x83\x65.exe", kReplacement + "e.exe"},
        {"an embedded NUL", std::string("a\0b.exe", 7), std::string("a\0b.exe", 7)},
        {"a 32 KB name", std::string(32768, 'n'), std::string(32768, 'n')},
        {"bytes that never begin a character", "\xFF\xFE", kReplacement + kReplacement},
        {"a full-width digit", "kernel3\xEF\xBC\x92.dll", "kernel3\xEF\xBC\x92.dll"},
        {"an escape sequence", "\x1b[2Jevil.exe", "\x1b[2Jevil.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ScannedProcess scanned(true);
        scanned.process.Name = c.name;
        scanned.fixtureExports = TExportList();
        scanned.fixtureExports.Add({0x1100, 1, c.name, false});  // an export name is the file's raw bytes
        const RunReport report = ReportOf(scanned.process);

        const Json whole = Json::parse(JsonText(ReportJson(report), 2));
        const Json& process = whole["processes"][0];
        EXPECT_EQ(process["name"], c.expected);
        EXPECT_EQ(process["findings"][0]["function"], "fixture.dll->" + c.expected);

        std::ostringstream lines;
        ReportStream stream(&lines);
        stream.Start(report);
        stream.Process(report.processes.front());
        stream.Finish(report);
        std::istringstream read(lines.str());
        std::vector<Json> parsed;
        for (std::string line; std::getline(read, line);) parsed.push_back(Json::parse(line));
        ASSERT_EQ(parsed.size(), 3u);
        EXPECT_EQ(parsed[1]["name"], c.expected);

        const std::string table = FindingsText(report.processes.front(), {});
        for (const char character : table) EXPECT_TRUE(character == '\n' || static_cast<unsigned char>(character) >= 0x20);
    }
}

}  // namespace
}  // namespace corvalent::cli
