// corvalent-cli.exe against the scan target, a process that hooks itself:
// the report names every hook, a baseline accepts them, the stream of report
// lines keeps standard output to itself, Ctrl+Break leaves every thread
// running, unhook undoes the hooks (or, dry, writes nothing), errors end
// with exit code 2, blinded defences carry their technique and their dumps
// load again. The tests run in order: the last one undoes the target's hooks.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "cli_run.h"
#include "pe/pe_image.h"
#include "support/child_process.h"
#include "scan_target_session.h"

namespace corvalent::testing {
namespace {

using Json = nlohmann::json;

bool Is64() { return sizeof(void*) == 8; }

// What an emulated WOW64 target cannot serve stays out of the wine32 lane
// (tests/WINE-NOTES.md): the address-space walk, guard pages, debug registers.
std::wstring Switches() { return Is64() ? L"" : L" --no-regions --no-guard-pages --no-hw-breakpoints"; }

const Json* Find(const Json& items, const std::function<bool(const Json&)>& match) {
    for (const Json& item : items)
        if (match(item)) return &item;
    return nullptr;
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = &ScanTargetSession::Hooked();
        ASSERT_TRUE(session_->Ready()) << "the scan target did not start";
    }
    std::wstring Pid() const { return std::to_wstring(session_->Pid()); }
    std::uint64_t Value(const std::string& name) const { return session_->Value(name); }

    ScanTargetSession* session_ = nullptr;
};

TEST_F(CliTest, ScanReportsEveryHookOfTheTarget) {
    const CliRun run = RunCli(L"scan " + Pid() + Switches() + L" --json {json}");
    ASSERT_EQ(run.exitCode, 1) << run.output;
    ASSERT_TRUE(run.report.is_object()) << run.output;
    EXPECT_EQ(run.report["schema_version"], 2);
    EXPECT_EQ(run.report["tool"]["flavour"], Is64() ? "x86_64" : "i686");
    const Json& process = run.report["processes"].at(0);
    EXPECT_EQ(process["pid"], session_->Pid());
    const Json& findings = process["findings"];

    struct Expected {
        const char* name;
        const char* kind;
        std::uint64_t address;  // of the hooked object
        const char* typePrefix;
        std::uint64_t destination;  // 0: not checked
    };
    const std::uint64_t payload = Value("payload");
    std::vector<Expected> expected = {
        {"detour", "patch", Value("siteDetour"), "Inline - Detour", Value("thrice")},
        {"push/ret", "patch", Value("sitePushRet"), "Inline - PushRet", payload},
        {"int3", "patch", Value("siteInt3"), "Inline - INT 3", 0},
        {"custom", "patch", Value("siteCustom"), "Custom Patch", 0},
        {"data pointer", "pointer", Value("dataPointer"), "[.data] PTR - Intermodular", payload},
        {"data pointer to an export", "pointer", Value("dataExport"), "[.data] PTR - Intermodular", 0},
        {"vtable moved to a copy", "vtable", Value("spare"), "VTable - Unknown Region", Value("vtableCopy")},
    };
    if (Is64()) {
        expected.push_back({"delay import", "iat", 0, "IAT - Intermodular", payload});
        expected.push_back({"jmp [rip+0]", "patch", Value("siteAbsolute"), "Inline - Detour [14 Bytes]", payload});
        expected.push_back({"mov/jmp", "patch", Value("siteMovJump"), "Inline - Detour [12 Bytes]", payload});
        expected.push_back({"relay", "patch", Value("siteRelay"), "Inline - Detour [5 Bytes]", payload});
    }
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const Json* finding = Find(findings, [&](const Json& f) {
            return f["kind"] == e.kind && (e.address != 0 ? f["address"] == Hex(e.address) : f["type"] == e.typePrefix &&
                                                                   f["object"].get<std::string>().find("DELAYIMPORTS") != std::string::npos);
        });
        ASSERT_NE(finding, nullptr) << findings.dump(1);
        EXPECT_EQ((*finding)["type"].get<std::string>().rfind(e.typePrefix, 0), 0u) << (*finding)["type"];
        EXPECT_EQ((*finding)["module"], "scan_fixture.dll");
        if (e.destination != 0) {
            EXPECT_EQ((*finding)["destination"]["address"], Hex(e.destination));
        }
        EXPECT_FALSE((*finding)["id"].get<std::string>().empty());
    }
    // The hooked functions are named by their exports, in the table too.
    const Json* detour = Find(findings, [&](const Json& f) { return f["address"] == Hex(Value("siteDetour")); });
    ASSERT_NE(detour, nullptr);
    EXPECT_EQ((*detour)["function"], "scan_fixture.dll->HookSite1");
    EXPECT_EQ((*detour)["destination"]["export"], "Thrice");
    EXPECT_NE(run.output.find("scan_fixture.dll->HookSite1"), std::string::npos) << run.output;
    EXPECT_NE(Find(findings, [](const Json& f) { return f["kind"] == "iat" && f["function"] == "kernel32.dll->GetTickCount"; }),
              nullptr) << findings.dump(1);
    // GetTickCount's own code is patched too: both findings are there.
    EXPECT_NE(Find(findings, [&](const Json& f) { return f["kind"] == "patch" && f["address"] == Hex(Value("tickInline")); }),
              nullptr) << findings.dump(1);
    EXPECT_NE(Find(findings, [](const Json& f) { return f["kind"] == "eat"; }), nullptr);
    EXPECT_NE(Find(findings, [](const Json& f) { return f["type"] == "VirtualMethod - Intermodular"; }), nullptr);
    // Its threads wait in the system's code, called from the program's (in the
    // i686 build, code built without frame pointers): walked, and clean.
    EXPECT_EQ(Find(findings, [](const Json& f) { return f["kind"] == "thread"; }), nullptr) << findings.dump(1);
    EXPECT_EQ(Find(process["coverage"], [](const Json& gap) {
                  return gap["reason"] == "threads-not-examined" || gap["reason"] == "stacks-not-read";
              }), nullptr) << process["coverage"].dump(1);
    if (Is64()) {
        const Json* relay = Find(findings, [&](const Json& f) { return f["address"] == Hex(Value("siteRelay")); });
        ASSERT_NE(relay, nullptr);
        EXPECT_EQ((*relay)["relays"], Json::array({Hex(Value("relay"))}));
        EXPECT_NE(Find(findings, [](const Json& f) { return f["kind"] == "hardware-breakpoint"; }), nullptr);
        // The entries: the address-space walk found the hidden image and the injected code.
        const Json& entries = process["entries"];
        EXPECT_NE(Find(entries, [&](const Json& e) { return e["kind"] == "hidden-image" && e["base"] == Hex(Value("hidden")); }),
                  nullptr);
        EXPECT_NE(Find(entries, [&](const Json& e) { return e["kind"] == "injected-code" && e["base"] == Hex(Value("injected")); }),
                  nullptr);
    }
}

TEST_F(CliTest, ABaselineAcceptsWhatItWasWrittenFrom) {
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    const std::wstring baseline = std::wstring(folder) + L"corvalent-baseline-" + Pid() + L".json";
    const CliRun written = RunCli(L"scan " + Pid() + Switches() + L" --write-baseline \"" + baseline + L"\"");
    EXPECT_EQ(written.exitCode, 1) << written.output;
    const CliRun accepted = RunCli(L"scan " + Pid() + Switches() + L" --baseline \"" + baseline + L"\" --json {json}");
    EXPECT_EQ(accepted.exitCode, 0) << accepted.output;
    EXPECT_TRUE(accepted.report["processes"].at(0)["findings"].empty()) << accepted.report.dump(1);
    EXPECT_GT(accepted.report["summary"]["accepted_by_baseline"].get<int>(), 5);
    DeleteFileW(baseline.c_str());
}

// Every line the stream writes, parsed; a line that does not parse fails the test.
std::vector<Json> StreamLines(const std::string& output) {
    std::vector<Json> lines;
    std::istringstream text(output);
    for (std::string line; std::getline(text, line);) {
        Json parsed = Json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not one JSON object: " << line;
        lines.push_back(std::move(parsed));
    }
    return lines;
}

// Standard output carries the stream and nothing else: a header, one line
// per process, the counts. Left out, the hooked target leaves a prefix that
// scans clean and complete.
TEST_F(CliTest, TheStreamIsAllThereIsOnStandardOutput) {
    const CliRun run = RunCli(L"scan --all --ndjson -" + Switches());
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const std::vector<Json> lines = StreamLines(run.output);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front()["type"], "scan");
    EXPECT_EQ(lines.front()["options"]["all"], true);
    EXPECT_EQ(lines.back()["type"], "summary");
    std::size_t processes = 0;
    bool sawTarget = false;
    for (std::size_t k = 1; k + 1 < lines.size(); ++k) {
        EXPECT_EQ(lines[k]["type"], "process");
        ++processes;
        if (lines[k]["pid"] == session_->Pid()) sawTarget = !lines[k]["findings"].empty();
    }
    EXPECT_TRUE(sawTarget);
    EXPECT_EQ(lines.back()["processes"], processes);

    // Every scan target of this program shares the image name.
    const CliRun clean = RunCli(L"scan --all --ndjson - --exclude scan_target" + Switches());
    EXPECT_EQ(clean.exitCode, 0) << clean.output;
    const std::vector<Json> cleanLines = StreamLines(clean.output);
    ASSERT_FALSE(cleanLines.empty());
    EXPECT_EQ(cleanLines.back()["findings"], 0) << clean.output;
    EXPECT_GE(cleanLines.back()["excluded"].get<int>(), 1);
}

// The processes of one run share the clean images of the DLLs they map at
// the same bases: each is found to hold what a scan of it alone finds, the
// hooked target's patched copies of shared DLLs included.
TEST_F(CliTest, EveryProcessOfARunFindsWhatItFindsAlone) {
    ASSERT_TRUE(ScanTargetSession::Get(L"clean many").Ready());
    const CliRun all = RunCli(L"scan --all --ndjson -" + Switches());
    const std::vector<Json> lines = StreamLines(all.output);
    ASSERT_GE(lines.size(), 4u) << all.output;
    bool sawTarget = false;
    for (std::size_t k = 1; k + 1 < lines.size(); ++k) {
        const Json& process = lines[k];
        if (process["status"] != "examined") continue;
        const auto pid = process["pid"].get<std::uint32_t>();
        sawTarget = sawTarget || (pid == session_->Pid() && !process["findings"].empty());
        const CliRun alone = RunCli(L"scan " + std::to_wstring(pid) + L" --ndjson -" + Switches());
        const std::vector<Json> aloneLines = StreamLines(alone.output);
        ASSERT_EQ(aloneLines.size(), 3u) << alone.output;
        EXPECT_EQ(aloneLines[1]["findings"], process["findings"]) << process["name"];
        EXPECT_EQ(aloneLines[1]["coverage"], process["coverage"]) << process["name"];
    }
    EXPECT_TRUE(sawTarget) << all.output;
}

// A console event goes to the processes of one console: this program needs
// one to share with the child (a test program under ctest has none). Its
// standard handles stay where they were.
void ShareAConsole() {
    const HANDLE handles[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
    if (!AllocConsole()) return;  // it has one already
    SetStdHandle(STD_INPUT_HANDLE, handles[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, handles[1]);
    SetStdHandle(STD_ERROR_HANDLE, handles[2]);
}

// Ctrl+Break while a scan holds its target's threads suspended: the scan
// stops, the threads run again, and the report is complete up to the stop.
// Wine delivers no console event to a program whose console is not a
// terminal (tests/WINE-NOTES.md): there the console stop check sends the
// interrupt as a terminal does.
TEST_F(CliTest, CtrlBreakDuringASuspendedScanLeavesEveryThreadRunning) {
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr)
        GTEST_SKIP() << "Wine sends no console control event here; win64.console_stop sends SIGINT instead";
    ShareAConsole();
    auto child = ChildProcess::Start(L"corvalent-cli.exe", L"scan --all --suspend --ndjson -" + Switches(),
                                     CREATE_NEW_PROCESS_GROUP);
    ASSERT_TRUE(child.has_value());
    std::vector<std::string> lines;
    const auto header = child->ReadLine(std::chrono::minutes(2));
    ASSERT_TRUE(header.has_value());
    lines.push_back(*header);
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child->Id())) << GetLastError();
    while (const auto line = child->ReadLine(std::chrono::minutes(2))) lines.push_back(*line);
    const auto code = child->WaitForExit(std::chrono::minutes(1));
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(*code == 1 || *code == 3) << *code;
    std::string output;
    for (const std::string& line : lines) output += line + "\n";
    const std::vector<Json> parsed = StreamLines(output);
    ASSERT_GE(parsed.size(), 2u) << output;
    EXPECT_EQ(parsed.back()["type"], "summary") << output;
    EXPECT_GE(parsed.back()["stopped"].get<int>(), 1) << output;
    EXPECT_EQ(SuspendedThreads(), std::vector<std::string>{});
}

// A patch behind a guard and a hook in a DLL loaded from a folder no ANSI
// code page spells: both are in the report, whose own path no ANSI code
// page spells either, and in the table, as UTF-8.
TEST(CliHiddenHooks, AGuardedPatchAndAUnicodeFolderAreReported) {
    const auto& target = ScanTargetSession::Get(L"hidden");
    ASSERT_TRUE(target.Ready());
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    const std::filesystem::path json = std::filesystem::path(folder) / L"corvalent-\u043E\u0442\u0447\u0451\u0442-\u5831\u544A.json";
    const CliRun run = RunCli(L"scan " + std::to_wstring(target.Pid()) + L" --json \"" + json.wstring() + L"\"");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    std::stringstream text;
    text << std::ifstream(json).rdbuf();
    const Json report = Json::parse(text.str(), nullptr, false);
    ASSERT_TRUE(report.is_object()) << "the report at the Unicode path is missing or not JSON";
    std::filesystem::remove(json);

    const Json& process = report["processes"].at(0);
    const std::uint64_t page = target.Value("guardedSite") & ~std::uint64_t{0xFFF};
    const Json* protection = nullptr;
    const Json* unicodeHook = nullptr;
    for (const Json& f : process["findings"]) {
        if (f["kind"] == "code-protection" && f["address"] == Hex(page)) protection = &f;
        if (f["kind"] == "patch" && f["address"] == Hex(target.Value("unicodeSite"))) unicodeHook = &f;
    }
    ASSERT_NE(protection, nullptr) << process["findings"].dump(1);
    EXPECT_EQ((*protection)["module"], "scan_fixture.dll");
    ASSERT_NE(unicodeHook, nullptr) << process["findings"].dump(1);
    EXPECT_EQ((*unicodeHook)["module"], "fixture-\xD0\xB6.dll");
    EXPECT_NE((*unicodeHook)["module_path"].get<std::string>().find("\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBA\xD0\xB0"),
              std::string::npos);
    // The guarded page was not read: a gap of the scan, which is therefore incomplete.
    EXPECT_FALSE(process["complete"].get<bool>());
    bool guardedGap = false;
    for (const Json& gap : process["coverage"])
        guardedGap = guardedGap || (gap["reason"] == "guarded" && gap["module"] == "scan_fixture.dll");
    EXPECT_TRUE(guardedGap) << process["coverage"].dump(1);
    EXPECT_NE(run.output.find("fixture-\xD0\xB6.dll->HookSite2"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("incomplete: "), std::string::npos) << run.output;
}

std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The folder the dumps go to: the one the build names (its checks run
// objdump on them from the build machine's side), else a temporary one.
std::filesystem::path DumpFolder() {
    if (const char* named = std::getenv("CORVALENT_DUMP_DIR"); named != nullptr && *named != '\0') return named;
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    return std::filesystem::path(temp) / L"corvalent-bypass-dumps";
}

// AMSI's scan entry returning E_INVALIDARG, ETW's writer returning at once
// and a system-call stub asking for another service: each says what it is,
// and dump --all-findings writes their modules as PE files that load again
// with the changed bytes at their RVAs.
TEST(CliBypass, BlindedDefencesCarryTheirTechniqueAndTheirDumpsLoadAgain) {
    const auto& target = ScanTargetSession::Get(L"bypass");
    ASSERT_TRUE(target.Ready());
    const std::wstring pid = std::to_wstring(target.Pid());
    const CliRun run = RunCli(L"scan " + pid + Switches() + L" --json {json}");
    ASSERT_EQ(run.exitCode, 1) << run.output;
    const Json& findings = run.report["processes"].at(0)["findings"];
    const struct {
        const char* site;
        const char* module;
        const char* technique;
        const char* mitre;
    } expected[] = {
        {"amsiScanBuffer", "amsi.dll", "AMSI bypass", "T1562.001"},
        {"etwEventWrite", "ntdll.dll", "ETW blinding", "T1562.006"},
        {"syscallStub", "ntdll.dll", "system-call stub tampering", "T1106"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.site);
        const std::uint64_t site = target.Value(e.site);
        // The stub's change is in its mov eax, number: a few bytes into it.
        const Json* finding = Find(findings, [&](const Json& f) {
            const std::uint64_t address = std::stoull(f["address"].get<std::string>(), nullptr, 16);
            return f["kind"] == "patch" && address >= site && address < site + 8;
        });
        ASSERT_NE(finding, nullptr) << findings.dump(1);
        EXPECT_EQ((*finding)["module"], e.module);
        EXPECT_EQ((*finding)["technique"], e.technique) << finding->dump(1);
        EXPECT_EQ((*finding)["mitre"], e.mitre);
    }
    EXPECT_NE(run.output.find("T1562.001"), std::string::npos) << run.output;  // the table's column

    const std::filesystem::path folder = DumpFolder();
    const CliRun dumped = RunCli(L"dump " + pid + L" --all-findings --force --out \"" + folder.wstring() + L"\"" +
                                 Switches() + L" --json {json}");
    ASSERT_EQ(dumped.exitCode, 0) << dumped.output;
    const Json& dumps = dumped.report["processes"].at(0)["dumps"];
    for (const char* module : {"amsi.dll", "ntdll.dll"}) {
        SCOPED_TRACE(module);
        const Json* dump = Find(dumps, [&](const Json& d) { return d["entry"] == module; });
        ASSERT_NE(dump, nullptr) << dumps.dump(1);
        EXPECT_EQ((*dump)["error"], nullptr);
        ASSERT_EQ((*dump)["files"].size(), 3u) << dump->dump(1);  // the dump, its clean image, its tags
        const auto bytes = ReadFileBytes((*dump)["files"][0]["path"].get<std::string>());
        ASSERT_TRUE(bytes.has_value());
        const auto image = pe::PeImage::Parse(pe::ByteView(*bytes), pe::Layout::File);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->ImageBase(), std::stoull((*dump)["base"].get<std::string>(), nullptr, 16));
        // Every patch of the module is in the file at its RVA, as the target holds it.
        for (const Json& f : findings) {
            if (f["module"] != module || f["kind"] != "patch") continue;
            const std::uint64_t rva = std::stoull(f["rva"].get<std::string>(), nullptr, 16);
            const std::size_t size = f["size"].get<std::size_t>();
            ASSERT_LE(rva + size, bytes->size());
            const std::string now = TargetBytes(target.Pid(), std::stoull(f["address"].get<std::string>(), nullptr, 16), size);
            EXPECT_EQ(std::string(bytes->begin() + static_cast<std::ptrdiff_t>(rva),
                                  bytes->begin() + static_cast<std::ptrdiff_t>(rva + size)),
                      now)
                << f.dump(1);
        }
        const auto tags = ReadFileBytes((*dump)["files"][2]["path"].get<std::string>());
        ASSERT_TRUE(tags.has_value());
        EXPECT_NE(std::string(tags->begin(), tags->end()).find(module), std::string::npos);
    }
}

TEST_F(CliTest, ErrorsEndWithExitCode2) {
    EXPECT_EQ(RunCli(L"scan 4000000000").exitCode, 2);
    EXPECT_EQ(RunCli(L"scan no-such-process.exe").exitCode, 2);
    EXPECT_EQ(RunCli(L"scan").exitCode, 2);
    EXPECT_EQ(RunCli(L"unhook " + Pid() + L" --finding 00000000").exitCode, 2);
}

// Last: it undoes the target's hooks.
TEST_F(CliTest, UnhookDryWritesNothingAndThenUndoesEverythingUndoable) {
    const std::uint64_t site = Value("siteDetour");
    const std::string hooked = TargetBytes(session_->Pid(), site, 16);
    ASSERT_FALSE(hooked.empty());
    // --all chooses what can be undone: the virtual method and the intermodular pointers stay out.
    const CliRun dry = RunCli(L"unhook " + Pid() + L" --all --dry-run" + Switches() + L" --json {json}");
    EXPECT_EQ(dry.exitCode, 0) << dry.output;
    EXPECT_EQ(TargetBytes(session_->Pid(), site, 16), hooked);
    const Json& steps = dry.report["processes"].at(0)["unhook"];
    const Json* detour = Find(steps, [&](const Json& s) { return s["address"] == Hex(site); });
    ASSERT_NE(detour, nullptr) << steps.dump(1);
    EXPECT_EQ((*detour)["action"], "would-write");
    EXPECT_EQ((*detour)["before"].get<std::string>().substr(0, 2), "E9");

    const CliRun undone = RunCli(L"unhook " + Pid() + L" --all" + Switches() + L" --json {json}");
    EXPECT_EQ(undone.exitCode, 0) << undone.output;
    EXPECT_NE(TargetBytes(session_->Pid(), site, 16), hooked);
    for (const Json& finding : undone.report["processes"].at(0)["findings"])
        EXPECT_FALSE(finding["undoable"].get<bool>()) << finding.dump(1);
    const CliRun rescan = RunCli(L"scan " + Pid() + Switches() + L" --json {json}");
    for (const Json& finding : rescan.report["processes"].at(0)["findings"]) {
        EXPECT_FALSE(finding["undoable"].get<bool>()) << finding.dump(1);
    }
}

}  // namespace
}  // namespace corvalent::testing
