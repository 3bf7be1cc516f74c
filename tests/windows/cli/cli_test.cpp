// corvalent-cli.exe against the scan target, a process that hooks itself:
// the report names every hook, a baseline accepts them, unhook undoes them
// (or, dry, writes nothing), and errors end with exit code 2. The tests run
// in order: the last one undoes the target's hooks.
#include <gtest/gtest.h>

#include <functional>

#include "cli_run.h"
#include "scan_target_session.h"

namespace corvalent::testing {
namespace {

using Json = nlohmann::json;

bool Is64() { return sizeof(void*) == 8; }

// What an emulated WOW64 target cannot serve stays out of the wine32 lane
// (tests/WINE-NOTES.md): the address-space walk, guard pages, thread contexts.
std::wstring Switches() { return Is64() ? L"" : L" --no-regions --no-guard-pages --no-hw-breakpoints --no-threads"; }

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = &ScanTargetSession::Hooked();
        ASSERT_TRUE(session_->Ready()) << "the scan target did not start";
    }
    std::wstring Pid() const { return std::to_wstring(session_->Pid()); }
    std::uint64_t Value(const std::string& name) const { return session_->Value(name); }

    static const Json* Find(const Json& findings, const std::function<bool(const Json&)>& match) {
        for (const Json& finding : findings)
            if (match(finding)) return &finding;
        return nullptr;
    }

    ScanTargetSession* session_ = nullptr;
};

TEST_F(CliTest, ScanReportsEveryHookOfTheTarget) {
    const CliRun run = RunCli(L"scan " + Pid() + Switches() + L" --json {json}");
    ASSERT_EQ(run.exitCode, 1) << run.output;
    ASSERT_TRUE(run.report.is_object()) << run.output;
    EXPECT_EQ(run.report["schema_version"], 1);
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
    const CliRun dry = RunCli(L"unhook " + Pid() + L" --all --dry-run" + Switches() + L" --json {json}");
    EXPECT_EQ(dry.exitCode, 1) << dry.output;  // the virtual method and the intermodular pointers are refused
    EXPECT_EQ(TargetBytes(session_->Pid(), site, 16), hooked);
    const Json& steps = dry.report["processes"].at(0)["unhook"];
    const Json* detour = Find(steps, [&](const Json& s) { return s["address"] == Hex(site); });
    ASSERT_NE(detour, nullptr) << steps.dump(1);
    EXPECT_EQ((*detour)["action"], "would-write");
    EXPECT_EQ((*detour)["before"].get<std::string>().substr(0, 2), "E9");

    const CliRun undone = RunCli(L"unhook " + Pid() + L" --all" + Switches() + L" --json {json}");
    EXPECT_EQ(undone.exitCode, 1) << undone.output;
    EXPECT_NE(TargetBytes(session_->Pid(), site, 16), hooked);
    for (const Json& finding : undone.report["processes"].at(0)["findings"])
        EXPECT_FALSE(finding["undoable"].get<bool>()) << finding.dump(1);
    const CliRun rescan = RunCli(L"scan " + Pid() + Switches() + L" --json {json}");
    for (const Json& finding : rescan.report["processes"].at(0)["findings"]) {
        const std::string kind = finding["kind"];
        EXPECT_TRUE(kind == "pointer" || kind == "vtable" || kind == "page-guard") << finding.dump(1);
    }
}

}  // namespace
}  // namespace corvalent::testing
