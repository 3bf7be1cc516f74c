// The console program's arguments: what each command asks for, and a
// one-line error with exit code 2 for every argument it cannot take.
#include <gtest/gtest.h>

#include "cli/command_line.h"

namespace corvalent::cli {
namespace {

TEST(CliCommandLine, RequestsOfEachCommand) {
    auto scan = ParseCommandLine({"scan", "1234", "notepad.exe", "--no-iat", "--verbosity", "1", "--suspend",
                                  "--json", "-", "--baseline", "known.json"});
    ASSERT_TRUE(scan.ok) << scan.error;
    EXPECT_EQ(scan.request.command, Command::Scan);
    EXPECT_EQ(scan.request.targets, (std::vector<std::string>{"1234", "notepad.exe"}));
    EXPECT_FALSE(scan.request.scan.switches.IAT);
    EXPECT_TRUE(scan.request.scan.switches.Patches);
    EXPECT_FALSE(scan.request.scan.switches.DataPointers);  // data pointers show from verbosity 2
    EXPECT_TRUE(scan.request.scan.suspend);
    EXPECT_TRUE(scan.request.scan.hardwareBreakpoints);
    EXPECT_TRUE(scan.request.scan.threads);
    EXPECT_TRUE(scan.request.scan.verbosityGiven);
    EXPECT_EQ(scan.request.jsonPath, "-");
    EXPECT_EQ(scan.request.baselinePath, "known.json");

    EXPECT_FALSE(scan.request.scan.timeoutSeconds.has_value());
    EXPECT_EQ(scan.request.jobs, 0u);  // one per processor
    EXPECT_FALSE(scan.request.scan.keepHugePatches);
    EXPECT_FALSE(scan.request.scan.skipUnwrittenPages);

    auto every = ParseCommandLine({"--quiet", "--ndjson", "-", "scan", "--all", "--no-hw-breakpoints", "--no-regions",
                                   "--no-threads", "--exclude", "1234", "--exclude", "av.exe", "--exclude-module",
                                   "av-hooks.dll", "--timeout", "2.5", "--keep-huge-patches",
                                   "--skip-unwritten-pages", "--jobs", "6"});
    ASSERT_TRUE(every.ok) << every.error;
    EXPECT_EQ(every.request.jobs, 6u);
    EXPECT_TRUE(every.request.all);
    EXPECT_TRUE(every.request.scan.switches.DataPointers);
    EXPECT_FALSE(every.request.scan.hardwareBreakpoints);
    EXPECT_FALSE(every.request.scan.regions);
    EXPECT_FALSE(every.request.scan.threads);
    EXPECT_EQ(every.request.scan.verbosity, 3);
    EXPECT_FALSE(every.request.scan.verbosityGiven);
    EXPECT_EQ(every.request.excludedProcesses, (std::vector<std::string>{"1234", "av.exe"}));
    EXPECT_EQ(every.request.excludedModules, std::vector<std::string>{"av-hooks.dll"});
    EXPECT_EQ(every.request.scan.timeoutSeconds, 2.5);
    EXPECT_TRUE(every.request.scan.keepHugePatches);
    EXPECT_TRUE(every.request.scan.skipUnwrittenPages);
    EXPECT_TRUE(every.request.quiet);
    EXPECT_EQ(every.request.ndjsonPath, "-");
    EXPECT_TRUE(DataOnStandardOutput(every.request));

    auto unhook = ParseCommandLine({"--verbose", "unhook", "77", "--finding", "0a1b2c3d", "--finding", "ffee0011-2",
                                    "--dry-run"});
    ASSERT_TRUE(unhook.ok) << unhook.error;
    EXPECT_EQ(unhook.request.command, Command::Unhook);
    EXPECT_EQ(unhook.request.targets, std::vector<std::string>{"77"});
    EXPECT_EQ(unhook.request.findingIds, (std::vector<std::string>{"0a1b2c3d", "ffee0011-2"}));
    EXPECT_TRUE(unhook.request.dryRun);
    EXPECT_TRUE(unhook.request.verbose);

    auto dump = ParseCommandLine({"dump", "77", "--address", "0x7FF812340010", "--out", "C:\\dumps", "--force"});
    ASSERT_TRUE(dump.ok) << dump.error;
    EXPECT_EQ(dump.request.command, Command::Dump);
    EXPECT_EQ(dump.request.targets, std::vector<std::string>{"77"});
    EXPECT_EQ(dump.request.dump.address, 0x7FF812340010u);
    EXPECT_EQ(dump.request.dump.folder, "C:\\dumps");
    EXPECT_TRUE(dump.request.dump.force);
    EXPECT_EQ(ParseCommandLine({"dump", "77", "--module", "amsi", "--out", "d"}).request.dump.module, "amsi");
    EXPECT_TRUE(ParseCommandLine({"dump", "77", "--all-findings", "--out", "d"}).request.dump.allFindings);

    EXPECT_EQ(ParseCommandLine({"modules", "explorer.exe"}).request.command, Command::Modules);
    EXPECT_EQ(ParseCommandLine({"list"}).request.command, Command::List);
}

TEST(CliCommandLine, BadArgumentsGiveExitCode2AndOneLine) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"scan"},
        {"scan", "--all", "1234"},
        {"scan", "1234", "--verbosity", "9"},
        {"scan", "1234", "--no-such-switch"},
        {"scan", "1234", "--json"},
        {"modules"},
        {"unhook", "1234"},
        {"unhook", "1234", "--all", "--finding", "0a1b2c3d"},
        {"unhook", "notepad.exe", "--all"},
        {"--json", "-", "--ndjson", "-", "scan", "--all"},
        {"scan", "--all", "--timeout", "0"},
        {"scan", "--all", "--timeout", "soon"},
        {"scan", "--all", "--jobs", "0"},
        {"scan", "--all", "--exclude"},
        {"dump", "1234", "--out", "d"},
        {"dump", "1234", "--all-findings"},
        {"dump", "1234", "--module", "amsi.dll", "--all-findings", "--out", "d"},
        {"dump", "1234", "--address", "0x12G4", "--out", "d"},
        {"dump", "1234", "--address", "0x", "--out", "d"},
        {"dump", "notepad.exe", "--all-findings", "--out", "d"},
    };
    for (const auto& arguments : bad) {
        std::string joined;
        for (const auto& a : arguments) joined += a + " ";
        const ParseOutcome outcome = ParseCommandLine(arguments);
        EXPECT_FALSE(outcome.ok) << joined;
        EXPECT_EQ(outcome.exitCode, 2) << joined;
        EXPECT_FALSE(outcome.error.empty()) << joined;
        EXPECT_EQ(outcome.error.find('\n'), std::string::npos) << joined << ": " << outcome.error;
    }
}

TEST(CliCommandLine, HelpAndVersionArePrintedWithExitCode0) {
    const ParseOutcome help = ParseCommandLine({"scan", "--help"});
    EXPECT_FALSE(help.ok);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("--no-patches"), std::string::npos) << help.output;
    EXPECT_TRUE(help.error.empty());

    const ParseOutcome version = ParseCommandLine({"--version"}, "corvalent-cli 1.2.3 (x86_64, built 2026-12-15)");
    EXPECT_FALSE(version.ok);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, "corvalent-cli 1.2.3 (x86_64, built 2026-12-15)\n");
    EXPECT_TRUE(version.error.empty()) << version.error;
}

}  // namespace
}  // namespace corvalent::cli
