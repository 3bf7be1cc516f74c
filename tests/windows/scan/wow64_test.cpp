// The x86_64 build on a WOW64 process: the i686 build's hooking scan target,
// started through the 32-bit loader (emulated by qemu-user), seen by the
// x86_64 console program as the i686 console program sees it, scanned and
// followed in the x86_64 window, and undone. One start of the target serves
// every test; they run in order, and the last one undoes its hooks.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cli_run.h"
#include "gui/target_fixture.h"
#include "scan_target_session.h"
#include "support/child_process.h"
#include "ui/main_form.h"

namespace corvalent::testing {
namespace {

using Json = nlohmann::json;

// What the two console programs' reports are compared by: the loader's
// modules, without the address-space walk, guard pages and debug registers
// (which the emulated i686 program cannot have of an emulated WOW64 target,
// tests/WINE-NOTES.md), and without threads (the win32 lane's console
// scenario scans those).
constexpr wchar_t kModuleScans[] = L" --no-regions --no-guard-pages --no-hw-breakpoints --no-threads";

ScanTargetSession& Target() { return ScanTargetSession::GetI686(L"hooked no-breakpoint"); }

// What identifies a finding across the two builds: kind, module, RVA, destination.
using FindingKey = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;

// Sorted, repeats kept: two findings may share a key.
std::vector<FindingKey> KeysOf(const Json& findings) {
    std::vector<FindingKey> keys;
    for (const Json& f : findings) {
        const Json& to = f["destination"];
        keys.emplace_back(f["kind"], f["module"], f["rva"], to.is_null() ? "" : to["module"].get<std::string>(),
                          to.is_null() ? "" : to["export"].get<std::string>(),
                          to.is_null() ? "" : to["address"].get<std::string>());
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::string Dump(const std::vector<FindingKey>& keys) {
    std::string text;
    for (const auto& [kind, module, rva, toModule, toExport, toAddress] : keys)
        text += kind + " " + module + "+" + rva + " -> " + toModule + "!" + toExport + " " + toAddress + "\n";
    return text;
}

// The first thread of the process, from the system's thread snapshot; 0 when there is none.
DWORD FirstThreadOf(DWORD pid) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    DWORD found = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more && found == 0; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == pid) found = entry.th32ThreadID;
    CloseHandle(snapshot);
    return found;
}

// Changes the debug registers of the 32-bit context of a thread, from outside,
// as a debugger sets a breakpoint; Dr7 as it was, or nothing.
std::optional<DWORD> SetDebugRegisters32(DWORD threadId, DWORD dr0, DWORD dr7) {
    const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, threadId);
    if (thread == nullptr) return std::nullopt;
    std::optional<DWORD> before;
    if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
        WOW64_CONTEXT context{};
        context.ContextFlags = WOW64_CONTEXT_DEBUG_REGISTERS;
        if (Wow64GetThreadContext(thread, &context)) {
            before = context.Dr7;
            context.Dr0 = dr0;
            context.Dr7 = dr7;
            if (!Wow64SetThreadContext(thread, &context)) before.reset();
        }
        ResumeThread(thread);
    }
    CloseHandle(thread);
    return before;
}

std::optional<DWORD> Dr7Of(DWORD threadId) {
    const HANDLE thread = OpenThread(THREAD_GET_CONTEXT, FALSE, threadId);
    if (thread == nullptr) return std::nullopt;
    WOW64_CONTEXT context{};
    context.ContextFlags = WOW64_CONTEXT_DEBUG_REGISTERS;
    const bool read = Wow64GetThreadContext(thread, &context) != FALSE;
    CloseHandle(thread);
    return read ? std::optional<DWORD>(context.Dr7) : std::nullopt;
}

class Wow64Target : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Target().Ready()) << "the i686 scan target did not start"; }
    static std::wstring Pid() { return std::to_wstring(Target().Pid()); }
    static std::uint64_t Value(const std::string& name) { return Target().Value(name); }
};

TEST_F(Wow64Target, TheX86_64BuildReportsWhatTheI686BuildReports) {
    const CliRun wide = RunCli(L"scan " + Pid() + kModuleScans + L" --json {json}");
    ASSERT_EQ(wide.exitCode, 1) << wide.output;
    // An emulated program sometimes dies on its way out, after its report (tests/WINE-NOTES.md).
    const CliRun narrow = RunCli(L"scan " + Pid() + kModuleScans + L" --json {json}", I686BuildProgram(L"corvalent-cli.exe"));
    ASSERT_TRUE(narrow.report.is_object()) << "the i686 console program gave no report:\n" << narrow.output;
    EXPECT_EQ(wide.report["tool"]["flavour"], "x86_64");
    EXPECT_EQ(narrow.report["tool"]["flavour"], "i686");

    const Json& process = wide.report["processes"].at(0);
    EXPECT_EQ(process["bitness"], 32);
    EXPECT_EQ(process["status"], "examined");
    const Json& findings = process["findings"];
    const std::vector<FindingKey> keys = KeysOf(findings);
    EXPECT_EQ(keys, KeysOf(narrow.report["processes"].at(0)["findings"]))
        << "x86_64:\n" << Dump(keys) << "i686:\n" << Dump(KeysOf(narrow.report["processes"].at(0)["findings"]));
    EXPECT_GE(keys.size(), 12u) << Dump(keys);
    for (const Json& finding : findings) EXPECT_EQ(finding["bitness"], 32) << finding.dump(1);
    for (const Json& entry : process["entries"]) EXPECT_EQ(entry["bitness"], 32) << entry.dump(1);
    // The same files: the 32-bit system modules are the 32-bit system directory's.
    bool sawKernel32 = false;
    for (const Json& entry : process["entries"]) {
        if (entry["name"] != "kernel32.dll") continue;
        sawKernel32 = true;
        EXPECT_NE(entry["path"].get<std::string>().find("syswow64"), std::string::npos) << entry.dump(1);
    }
    EXPECT_TRUE(sawKernel32);
}

// Everything the x86_64 build examines in a 32-bit process: the address
// space, guard pages, and the 32-bit context of every thread, where a
// breakpoint set from outside (left set for the undo below) is found.
TEST_F(Wow64Target, TheX86_64BuildAlsoWalksItsAddressSpaceAndReadsItsThreadContexts) {
    const DWORD thread = FirstThreadOf(Target().Pid());
    ASSERT_NE(thread, 0u);
    const auto breakpoint = static_cast<DWORD>(Value("siteCustom"));
    ASSERT_EQ(SetDebugRegisters32(thread, breakpoint, 0x00000001), 0u);  // local enable, on execution

    const CliRun run = RunCli(L"scan " + Pid() + L" --json {json}");
    ASSERT_EQ(run.exitCode, 1) << run.output;
    const Json& process = run.report["processes"].at(0);
    const auto hasEntry = [&](const char* kind, std::uint64_t base) {
        for (const Json& e : process["entries"])
            if (e["kind"] == kind && e["base"] == Hex(base)) return true;
        return false;
    };
    EXPECT_TRUE(hasEntry("hidden-image", Value("hidden")));
    EXPECT_TRUE(hasEntry("injected-code", Value("injected")));
    const auto find = [&](const char* kind, std::uint64_t address) -> const Json* {
        for (const Json& f : process["findings"])
            if (f["kind"] == kind && f["address"] == Hex(address)) return &f;
        return nullptr;
    };
    EXPECT_NE(find("page-guard", Value("guardedPage")), nullptr) << process["findings"].dump(1);
    const Json* found = find("hardware-breakpoint", breakpoint);
    ASSERT_NE(found, nullptr) << process["findings"].dump(1);
    EXPECT_EQ((*found)["thread"], thread);
    EXPECT_EQ((*found)["bitness"], 32);
    EXPECT_EQ((*found)["function"], "scan_fixture.dll->HookSite5");
}

// The window, as the user scans the WOW64 target and follows its 32-bit detour.
class Wow64Window : public TargetProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        session_ = &Target();
        ASSERT_TRUE(session_->Ready());
        Start();
    }
};

TEST_F(Wow64Window, ScansItAndFollowsA32BitDetourInto32BitCode) {
    ListTarget();
    SendMessageW(Page().btnScanProcess, BM_CLICK, 0, 0);
    const auto& hooks = Form().HooksPage();
    const THook* detour = nullptr;
    for (int row = 0; row < ListRowCount(hooks.Controls().lvHooks) && detour == nullptr; ++row) {
        const THook* hook = hooks.HookOfRow(row);
        if (hook != nullptr && hook->Kind == hkPatch && hook->Address == session_->Value("siteDetour")) detour = hook;
    }
    ASSERT_NE(detour, nullptr);
    ASSERT_NE(detour->Module, nullptr);
    EXPECT_FALSE(detour->Module->Is64Bit);
    Form().FollowFinding(*detour);
    EXPECT_EQ(SendMessageW(Controls().pgMain, TCM_GETCURSEL, 0, 0), ui::kPageDisassembler);

    const HWND list = Form().DisasmPage().Controls().lvDisasm;
    ASSERT_GT(ListRowCount(list), 2);
    EXPECT_EQ(ListItemText(list, 0, 1).rfind("E9 ", 0), 0u) << ListItemText(list, 0, 1);
    EXPECT_EQ(ListItemText(list, 0, 2).rfind("jmp", 0), 0u) << ListItemText(list, 0, 2);
    // 32-bit code, read as such: 32-bit registers, never the 64-bit ones.
    bool thirtyTwoBitRegisters = false;
    for (int row = 0; row < ListRowCount(list); ++row) {
        const std::string text = ListItemText(list, row, 2);
        for (const char* wide : {"rax", "rbx", "rcx", "rdx", "rsp", "rbp", "rsi", "rdi", "r8", "r9"})
            EXPECT_EQ(text.find(wide), std::string::npos) << text;
        for (const char* narrow : {"eax", "ebx", "ecx", "edx", "esp", "ebp", "esi", "edi"})
            thirtyTwoBitRegisters = thirtyTwoBitRegisters || text.find(narrow) != std::string::npos;
    }
    EXPECT_TRUE(thirtyTwoBitRegisters);
    SaveScreenshot(Form().Handle(), L"disassembler-page-wow64");
}

// Last (a suite of its own runs after the window's): it undoes the target's hooks.
using Wow64TargetUndone = Wow64Target;

TEST_F(Wow64TargetUndone, UnhookAllLeavesOnlyTheKindsThatAreNeverUndone) {
    const std::uint64_t site = Value("siteDetour");
    const std::string hooked = TargetBytes(Target().Pid(), site, 16);
    ASSERT_FALSE(hooked.empty());
    const DWORD thread = FirstThreadOf(Target().Pid());
    ASSERT_NE(Dr7Of(thread).value_or(0), 0u) << "the breakpoint set above is gone";
    // --all chooses what can be undone: the virtual method and the intermodular pointers stay, and are not chosen.
    const CliRun undone = RunCli(L"unhook " + Pid() + L" --all --json {json}");
    EXPECT_EQ(undone.exitCode, 0) << undone.output;
    EXPECT_NE(TargetBytes(Target().Pid(), site, 16), hooked);
    EXPECT_EQ(Dr7Of(thread), 0u);  // cleared in the 32-bit context it was set in
    const Json& findings = undone.report["processes"].at(0)["findings"];
    EXPECT_FALSE(findings.empty());
    for (const Json& finding : findings) {
        const std::string kind = finding["kind"];
        EXPECT_TRUE(kind == "pointer" || kind == "vtable" || kind == "page-guard") << finding.dump(1);
        EXPECT_FALSE(finding["undoable"].get<bool>()) << finding.dump(1);
    }
}

}  // namespace
}  // namespace corvalent::testing
