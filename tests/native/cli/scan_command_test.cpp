// The console program end to end on a simulated machine of real Wine DLLs:
// its exit codes, the stream of report lines, what it says about processes
// it did not (or did not wholly) examine, exclusions, a stop that leaves the
// target running, undoing with a watchdog that puts a hook back, and dumps.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/report_json.h"
#include "cli/stop_control.h"
#include "core/activity.h"
#include "core/format.h"
#include "core/options.h"
#include "pe/pe_image.h"
#include "support/log_fixture.h"
#include "support/simulated_loader.h"
#include "target/host_checks.h"

namespace corvalent::cli {
namespace {

using Json = nlohmann::json;

// What one run of the program gave.
struct CliRun {
    int code = -1;
    std::string out;
    std::string err;
    std::vector<Json> lines;  // the --ndjson - stream, one object per line

    const Json& Process(std::uint32_t pid) const {
        for (const Json& line : lines)
            if (line["type"] == "process" && line["pid"] == pid) return line;
        static const Json none;
        ADD_FAILURE() << "no process line for " << pid << " in\n" << out;
        return none;
    }
    const Json& Summary() const { return lines.back(); }
};

testing::SimThread WaitingThread(std::uint32_t id, std::uint64_t stackPointer) {
    testing::SimThread thread{.id = id};
    thread.context.general[4] = stackPointer;
    return thread;
}

// A simulated 64-bit machine whose processes load real Wine DLLs.
class Machine {
public:
    Machine() { system.tool64 = true; }

    testing::SimProcess& Add(std::uint32_t pid, const std::string& name) {
        testing::SimProcess& sim = system.AddProcess(pid, name);
        sim.imageDevicePath = system.DevicePath("C:\\apps\\" + name);
        // Two threads waiting on stacks of their own, with nothing on them to judge.
        constexpr std::uint64_t kStacks = 0x00200000;
        sim.AddRegion({.base = kStacks, .size = 0x2000});
        sim.threads = {WaitingThread(pid + 1, kStacks + 0x800), WaitingThread(pid + 2, kStacks + 0x1800)};
        loaders[pid] = std::make_unique<testing::SimulatedLoader>(system, sim, true);
        EXPECT_NE(loaders[pid]->LoadWineDll("version.dll"), 0u);
        loaders[pid]->BindAll();
        return sim;
    }

    std::uint64_t Export(std::uint32_t pid, const std::string& function) const {
        return loaders.at(pid)->ExportAddress("version.dll", function);
    }

    CliRun Run(const std::vector<std::string>& arguments) {
        const ParseOutcome parsed = ParseCommandLine(arguments);
        EXPECT_TRUE(parsed.ok) << parsed.error;
        std::ostringstream out;
        std::ostringstream err;
        Console console{out, err};
        CliRun run;
        run.code = RunCommand(parsed.request, environment, {"0.9.0", "x86_64", "HOST", "2026-12-15T00:00:00Z"}, console);
        run.out = out.str();
        run.err = err.str();
        if (parsed.request.ndjsonPath == "-") {
            std::istringstream text(run.out);
            for (std::string line; std::getline(text, line);) run.lines.push_back(Json::parse(line));
        }
        return run;
    }

    testing::SimulatedSystem system;
    TModuleDatabase database;
    Environment environment{system, database, system.directories};
    std::map<std::uint32_t, std::unique_ptr<testing::SimulatedLoader>> loaders;
};

class CliScanTest : public testing::LoggedTest {
protected:
    void TearDown() override {
        HostIsWow64 = false;
        ClearUserStop();
        ResetOptionsToBuiltIn();
        LoggedTest::TearDown();
    }

    static std::vector<std::string> KindsOf(const Json& process) {
        std::vector<std::string> kinds;
        for (const Json& finding : process["findings"]) kinds.push_back(finding["kind"]);
        return kinds;
    }
    // One per test program: several runs of the tests may share the machine.
    static std::string TempFile(const std::string& name) {
        return (std::filesystem::temp_directory_path() / Format("corvalent-cli-test-%d-%s", getpid(), name)).string();
    }
};

const std::vector<std::uint8_t> kDetour = {0xE9, 0x00, 0x00, 0x10, 0x00};

TEST_F(CliScanTest, ExitCodesSayWhatWasFoundAndWhatWasNotCompared) {
    const std::string baseline = TempFile("gaps.json");
    WriteTextFile(baseline, R"({"schema_version": 2, "accepted": [],
        "accepted_gaps": [{"module": "version.dll", "reason": "file-missing", "comment": "removed by the updater"},
                          {"process": "victim.exe", "module": null, "reason": "stacks-not-read"}]})");
    const auto patched = [](Machine& m) { m.system.Process(100)->WriteBytes(m.Export(100, "GetFileVersionInfoSizeA"), kDetour); };
    const auto fileGone = [](Machine& m) {
        for (ModuleEntry& entry : m.system.Process(100)->modules)
            if (entry.name == "version.dll") entry.path = "C:\\gone\\version.dll";
    };
    const auto stackGone = [](Machine& m) { m.system.Process(100)->threads[0].context.general[4] = 0x00900000; };
    const auto startedInPrivateCode = [](Machine& m) {
        m.system.Process(100)->AddRegion({.base = 0x00600000, .size = 0x1000, .protect = memory::kExecuteReadWrite});
        m.system.Process(100)->threads[1].start = 0x00600000;
    };
    const struct {
        const char* name;
        std::function<void(Machine&)> arrange;
        std::vector<std::string> more;
        int code;
        bool complete;
        std::vector<std::string> kinds;
        Json gap = nullptr;  // when not complete: the one gap's module and reason
    } cases[] = {
        {"clean", [](Machine&) {}, {}, kExitClean, true, {}},
        {"a detour", patched, {}, kExitFindings, true, {"patch"}},
        {"a module whose file is gone", fileGone, {}, kExitIncomplete, false, {}, {"version.dll", "file-missing"}},
        {"that gap accepted by a baseline", fileGone, {"--baseline", baseline}, kExitClean, true, {}},
        {"a thread whose stack cannot be read", stackGone, {}, kExitIncomplete, false, {}, {nullptr, "stacks-not-read"}},
        {"that gap accepted by a baseline", stackGone, {"--baseline", baseline}, kExitClean, true, {}},
        {"a thread started in private code", startedInPrivateCode, {}, kExitFindings, true, {"thread"}},
        {"the same without the thread scan", startedInPrivateCode, {"--no-threads"}, kExitClean, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        machine.Add(100, "victim.exe");
        c.arrange(machine);
        std::vector<std::string> arguments = {"--ndjson", "-", "scan", "victim"};
        arguments.insert(arguments.end(), c.more.begin(), c.more.end());
        const CliRun run = machine.Run(arguments);
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        ASSERT_EQ(run.lines.size(), 3u) << run.out;
        EXPECT_EQ(run.lines[0]["type"], "scan");
        EXPECT_EQ(run.lines[0]["schema_version"], 2);
        const Json& process = run.Process(100);
        EXPECT_EQ(process["status"], "examined");
        EXPECT_EQ(process["complete"], c.complete) << process["coverage"].dump();
        EXPECT_EQ(KindsOf(process), c.kinds) << process["findings"].dump(1);
        EXPECT_EQ(run.Summary()["type"], "summary");
        EXPECT_EQ(run.Summary()["findings"], c.kinds.size());
        if (!c.complete) {
            ASSERT_EQ(process["coverage"].size(), 1u);
            EXPECT_EQ(process["coverage"][0]["module"], c.gap[0]);
            EXPECT_EQ(process["coverage"][0]["reason"], c.gap[1]);
            EXPECT_EQ(run.Summary()["incomplete"], 1);
        }
        // The table tells the same, on its own stream.
        arguments.erase(arguments.begin(), arguments.begin() + 2);
        const CliRun table = machine.Run(arguments);
        EXPECT_EQ(table.code, c.code);
        EXPECT_EQ(table.out.find("incomplete: 1 gap, see --json") != std::string::npos, !c.complete) << table.out;
    }
    std::filesystem::remove(baseline);
}

TEST_F(CliScanTest, ScanAllSaysWhatItDidNotExamine) {
    Machine machine;
    machine.Add(100, "clean.exe");
    machine.Add(200, "locked.exe").readDenied = true;
    machine.Add(300, "sealed.exe").openDenied = true;
    machine.Add(500, "kernel3\xEF\xBC\x92.exe");  // a full-width digit

    const CliRun all = machine.Run({"--ndjson", "-", "scan", "--all"});
    EXPECT_EQ(all.code, kExitIncomplete) << all.out << all.err;
    EXPECT_EQ(all.lines.size(), 6u);
    const struct {
        std::uint32_t pid;
        const char* status;
        Json bitness;
    } expected[] = {{100, "examined", 64}, {200, "not-opened", 64}, {300, "not-opened", nullptr},
                    {500, "examined", 64}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.pid);
        const Json& process = all.Process(e.pid);
        EXPECT_EQ(process["status"], e.status);
        EXPECT_EQ(process["bitness"], e.bitness);
        EXPECT_EQ(process["complete"], std::string(e.status) == "examined");
        EXPECT_EQ(process["error"].is_null(), std::string(e.status) == "examined") << process["error"];
    }
    EXPECT_EQ(all.Process(200)["coverage"][0]["reason"], "process-not-opened");
    EXPECT_EQ(all.Summary()["not_examined"], 2);

    // Names with or without ".exe", in any case; a PID; several at once.
    const CliRun excluded = machine.Run({"--ndjson", "-", "scan", "--all", "--exclude", "LOCKED", "--exclude", "300"});
    EXPECT_EQ(excluded.code, kExitClean) << excluded.out;
    for (const std::uint32_t pid : {200u, 300u}) {
        EXPECT_EQ(excluded.Process(pid)["status"], "excluded");
        EXPECT_FALSE(excluded.Process(pid).contains("complete"));
    }
    EXPECT_EQ(excluded.Summary()["excluded"], 2);
    EXPECT_EQ(machine.Run({"scan", "CLEAN", "500"}).code, kExitClean);
    // A full-width digit never reads as the digit it looks like.
    EXPECT_EQ(machine.Run({"scan", "kernel32.exe"}).code, kExitError);
    EXPECT_EQ(machine.Run({"scan", "kernel3\xEF\xBC\x92"}).code, kExitClean);
    // A named process that cannot be read is reported, not an error of the run.
    const CliRun locked = machine.Run({"scan", "locked.exe"});
    EXPECT_EQ(locked.code, kExitIncomplete);
    EXPECT_NE(locked.err.find("[200] locked.exe: cannot be opened for reading"), std::string::npos) << locked.err;

    // The i686 build on 64-bit Windows leaves 64-bit processes to the x86_64 build, and says so.
    Machine wow64Host;
    wow64Host.system.tool64 = false;
    HostIsWow64 = true;
    wow64Host.Add(400, "native.exe");
    const CliRun other = wow64Host.Run({"--ndjson", "-", "scan", "--all"});
    HostIsWow64 = false;
    EXPECT_EQ(other.code, kExitIncomplete) << other.out;
    EXPECT_EQ(other.Process(400)["status"], "other-bitness");
    EXPECT_EQ(other.Process(400)["bitness"], 64);
}

TEST_F(CliScanTest, AHugePatchIsOneFindingUnlessEveryRunIsKept) {
    Machine machine;
    machine.Add(100, "victim.exe");
    testing::SimProcess& sim = *machine.system.Process(100);
    // 80 bytes that all differ from the clean ones: one run, longer than the huge-patch limit.
    const std::uint64_t packed = machine.Export(100, "GetFileVersionInfoSizeA");
    std::vector<std::uint8_t> bytes(80);
    sim.ReadBytes(packed, bytes);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(~byte);
    sim.WriteBytes(packed, bytes);
    const std::uint64_t detour = machine.Export(100, "VerQueryValueA");
    sim.WriteBytes(detour, kDetour);

    const CliRun discarded = machine.Run({"--ndjson", "-", "scan", "victim"});
    EXPECT_EQ(discarded.code, kExitFindings);
    EXPECT_EQ(KindsOf(discarded.Process(100)), std::vector<std::string>{"huge-patch"});
    EXPECT_EQ(discarded.Process(100)["coverage"][0]["reason"], "huge-patch");

    const CliRun kept = machine.Run({"--ndjson", "-", "scan", "victim", "--keep-huge-patches"});
    EXPECT_EQ(kept.code, kExitFindings);
    const std::vector<std::string> kinds = KindsOf(kept.Process(100));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "huge-patch"), 0);
    bool foundDetour = false;
    for (const Json& finding : kept.Process(100)["findings"])
        foundDetour = foundDetour || finding["address"] == HexNumber(detour);
    EXPECT_TRUE(foundDetour) << kept.Process(100)["findings"].dump(1);
    EXPECT_TRUE(kept.Process(100)["complete"]);
}

TEST_F(CliScanTest, ExcludedModulesCountAsAccepted) {
    Machine machine;
    machine.Add(100, "victim.exe");
    machine.system.Process(100)->WriteBytes(machine.Export(100, "GetFileVersionInfoSizeA"), kDetour);
    const CliRun run = machine.Run({"--ndjson", "-", "scan", "victim", "--exclude-module", "VERSION"});
    EXPECT_EQ(run.code, kExitClean) << run.out;
    EXPECT_EQ(run.Process(100)["accepted_by_exclusion"], 1);
    EXPECT_EQ(run.Summary()["accepted_by_exclusion"], 1);
}

// Ctrl+C during a scan with the target's threads suspended: the scan stops,
// every thread runs again, the report says so, and nothing else is touched.
// Scanned one after the other, the second process is never reached; scanned
// at once, it may have been done or stopped, but is never left suspended.
TEST_F(CliScanTest, AStopLeavesEveryThreadRunningAndIsReported) {
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        ClearUserStop();
        Machine machine;
        testing::SimProcess& first = machine.Add(100, "first.exe");
        const testing::SimProcess& second = machine.Add(200, "second.exe");
        first.onRead = [](std::uint64_t, std::uint64_t) {
            if (!UserStopRequested()) RequestUserStop();
        };
        const CliRun run = machine.Run({"--ndjson", "-", "scan", "--all", "--suspend", "--jobs", jobs});
        EXPECT_EQ(run.code, kExitIncomplete) << run.out;
        ASSERT_EQ(run.lines.size(), 4u) << run.out;
        EXPECT_EQ(run.Process(100)["status"], "stopped");
        EXPECT_EQ(run.Process(100)["error"], "stopped by the user");
        for (const testing::SimThread& thread : first.threads) {
            EXPECT_GT(thread.suspendCalls, 0);
            EXPECT_EQ(thread.suspendCalls, thread.resumeCalls);
            EXPECT_EQ(thread.suspendCount, 0u);
        }
        for (const testing::SimThread& thread : second.threads) {
            EXPECT_EQ(thread.suspendCalls, thread.resumeCalls);
            EXPECT_EQ(thread.suspendCount, 0u);
        }
        if (std::string(jobs) == "1") {
            EXPECT_EQ(run.Process(200)["status"], "stopped");
            EXPECT_EQ(run.Process(200)["error"], "the run was stopped before this process");
            for (const testing::SimThread& thread : second.threads) EXPECT_EQ(thread.suspendCalls, 0);
            EXPECT_EQ(run.Summary()["stopped"], 2);
        }
    }
}

// Scanned at once, processes are reported as scanned one after the other:
// in the list's order, with the same findings, gaps and baseline.
TEST_F(CliScanTest, ProcessesScannedAtOnceAreReportedInTheListsOrder) {
    Machine machine;
    for (std::uint32_t pid = 100; pid <= 900; pid += 100) machine.Add(pid, Format("p%d.exe", pid));
    machine.system.Process(300)->WriteBytes(machine.Export(300, "GetFileVersionInfoSizeA"), kDetour);
    machine.system.Process(700)->WriteBytes(machine.Export(700, "VerQueryValueA"), kDetour);
    machine.system.Process(500)->readDenied = true;
    const std::string writtenAlone = TempFile("alone.json");
    const std::string writtenAtOnce = TempFile("at-once.json");
    const CliRun alone = machine.Run({"--ndjson", "-", "scan", "--all", "--exclude", "p400", "--jobs", "1",
                                      "--write-baseline", writtenAlone});
    const CliRun atOnce = machine.Run({"--ndjson", "-", "scan", "--all", "--exclude", "p400", "--jobs", "4",
                                       "--write-baseline", writtenAtOnce});
    EXPECT_EQ(alone.code, kExitFindings);
    EXPECT_EQ(atOnce.code, alone.code);
    EXPECT_EQ(atOnce.out, alone.out);
    EXPECT_EQ(ReadTextFile(writtenAtOnce), ReadTextFile(writtenAlone));
    std::filesystem::remove(writtenAlone);
    std::filesystem::remove(writtenAtOnce);
}

TEST_F(CliScanTest, ATimeLimitStopsOneProcessAndTheRunGoesOn) {
    Machine machine;
    testing::SimProcess& slow = machine.Add(100, "slow.exe");
    machine.Add(200, "quick.exe");
    // The slow one's first read takes until its time is up (or ten seconds).
    bool waited = false;
    slow.onRead = [&](std::uint64_t, std::uint64_t) {
        if (std::exchange(waited, true)) return;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!StopRequested() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    const CliRun run = machine.Run({"--ndjson", "-", "scan", "--all", "--timeout", "2"});
    EXPECT_EQ(run.code, kExitIncomplete) << run.out;
    EXPECT_EQ(run.Process(100)["status"], "stopped");
    EXPECT_EQ(run.Process(100)["error"], "stopped: its time limit (--timeout) ran out");
    EXPECT_EQ(run.Process(200)["status"], "examined");
    EXPECT_TRUE(run.Process(200)["complete"]);
}

// unhook --all takes only what can be undone, writes the report before it
// changes anything, and says so when a hook came back.
TEST_F(CliScanTest, UnhookChoosesWhatCanBeUndoneAndNoticesAWatchdog) {
    for (const bool watchdog : {false, true}) {
        SCOPED_TRACE(watchdog ? "a watchdog puts the detour back" : "nothing puts it back");
        Machine machine;
        testing::SimProcess& sim = machine.Add(100, "victim.exe");
        const std::uint64_t site = machine.Export(100, "GetFileVersionInfoSizeA");
        sim.WriteBytes(site, kDetour);
        // A guarded page at the end of the module's image, away from its code: reported, never undone.
        const ModuleEntry& version = sim.modules.back();
        const std::uint64_t lastPage = version.base + version.size - 0x1000;
        sim.SplitAt(lastPage);
        sim.RegionAt(lastPage)->protect |= memory::kGuard;
        if (watchdog) {
            sim.onRead = [&sim, site](std::uint64_t, std::uint64_t) {
                if (sim.Read<std::uint8_t>(site) != 0xE9) sim.WriteBytes(site, kDetour);
            };
        }
        const std::string json = TempFile("unhook.json");
        const CliRun run = machine.Run({"--ndjson", "-", "--json", json, "unhook", "100", "--all"});
        EXPECT_EQ(run.code, watchdog ? kExitFindings : kExitClean) << run.out << run.err;
        ASSERT_EQ(run.lines.size(), 4u) << run.out;
        const Json& before = run.lines[1];
        const Json& after = run.lines[2];
        EXPECT_EQ(before["phase"], "before-undo");
        ASSERT_EQ(before["unhook"].size(), 1u) << before.dump(1);  // the guarded region is not chosen
        EXPECT_EQ(before["unhook"][0]["action"], "planned");
        EXPECT_EQ(after["phase"], "after-undo");
        EXPECT_EQ(after["unhook"][0]["action"], watchdog ? "failed" : "written");
        EXPECT_EQ(KindsOf(after), watchdog ? (std::vector<std::string>{"page-guard", "patch"})
                                           : std::vector<std::string>{"page-guard"});
        const auto written = ReadTextFile(json);
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(Json::parse(*written)["processes"][0]["phase"], "after-undo");
        std::filesystem::remove(json);
    }
}

// dump --all-findings writes the hooked module (a PE file whose raw offsets
// are its RVAs), its clean image and its tags; a second run replaces nothing
// unless --force asks; a name or an address that names no entry is an error.
TEST_F(CliScanTest, DumpWritesWhereFindingsLieAndReplacesNothingUnasked) {
    Machine machine;
    testing::SimProcess& sim = machine.Add(100, "victim.exe");
    const std::uint64_t site = machine.Export(100, "GetFileVersionInfoSizeA");
    sim.WriteBytes(site, kDetour);
    const std::uint64_t base = sim.modules.back().base;

    const CliRun run = machine.Run({"--ndjson", "-", "dump", "100", "--all-findings", "--out", "C:\\dumps"});
    ASSERT_EQ(run.code, kExitClean) << run.out << run.err;
    const Json& dumps = run.Process(100)["dumps"];
    ASSERT_EQ(dumps.size(), 1u) << dumps.dump(1);
    EXPECT_EQ(dumps[0]["entry"], "version.dll");
    EXPECT_EQ(dumps[0]["error"], nullptr);
    const std::string stem = "C:\\dumps\\version_" + Format("%.16x", base);
    std::vector<std::string> files;
    for (const Json& file : dumps[0]["files"]) files.push_back(file["path"]);
    EXPECT_EQ(files, (std::vector<std::string>{stem + ".dll", stem + ".clean.dll", stem + ".dll.tags"}));

    const auto dumped = machine.system.ReadWholeFile(stem + ".dll");
    ASSERT_TRUE(dumped.has_value());
    const auto image = pe::PeImage::Parse(pe::ByteView(*dumped), pe::Layout::File);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ((*dumped)[site - base], 0xE9);  // the raw offset of the patch is its RVA
    const auto tags = machine.system.ReadWholeFile(stem + ".dll.tags");
    ASSERT_TRUE(tags.has_value());
    EXPECT_EQ(std::string(tags->begin(), tags->end()),
              Format("%x;version.dll->GetFileVersionInfoSizeA->0x%.16x;5\n", site - base, site + 5 + 0x100000));

    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int code;
        std::string error;  // a part of the line on standard error
    } cases[] = {
        {"again", {"--all-findings"}, kExitError, stem + ".dll exists and was not replaced"},
        {"again, forced", {"--all-findings", "--force"}, kExitClean, ""},
        {"by name, forced", {"--module", "VERSION", "--force"}, kExitClean, ""},
        {"by an address inside, forced", {"--address", Format("%x", site), "--force"}, kExitClean, ""},
        {"a name of no module", {"--module", "amsi.dll"}, kExitError, "no module named \"amsi.dll\" in [100] victim.exe"},
        {"an address outside", {"--address", "10"}, kExitError, "no entry of [100] victim.exe holds 0x0000000000000010"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"dump", "100", "--out", "C:\\dumps"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const CliRun again = machine.Run(arguments);
        EXPECT_EQ(again.code, c.code) << again.out << again.err;
        EXPECT_NE(again.err.find(c.error), std::string::npos) << again.err;
        if (c.code == kExitClean) {
            EXPECT_NE(again.out.find("1 of 1 entry written to C:\\dumps"), std::string::npos) << again.out;
        }
    }
}

}  // namespace
}  // namespace corvalent::cli
