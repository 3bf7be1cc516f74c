// The whole engine against a real process: listing, injection search, scan of
// every hook the target applied to itself, unhooking, and a rescan.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/format.h"
#include "core/options.h"
#include "discovery/api_set_map.h"
#include "discovery/code_injections.h"
#include "discovery/mappings.h"
#include "discovery/module_list.h"
#include "discovery/references.h"
#include "engine/hardware_breakpoints.h"
#include "engine/scan_driver.h"
#include "engine/unhook.h"
#include "printing_log_sink.h"
#include "scan_target_session.h"
#include "live_system.h"

namespace corvalent {
namespace {

using testing::ScanTargetSession;

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static testing::PrintingLogSink printing;
        AttachLogSink(&printing);
        session_ = &ScanTargetSession::Hooked();
        live_ = new testing::LiveSystem();
        system_ = &live_->system;
        environment_ = &live_->environment;
    }

    void SetUp() override {
        ASSERT_TRUE(session_->Ready()) << "the scan target did not start";
        process_ = live_->Process(session_->Pid());
        ASSERT_NE(process_, nullptr);
        ASSERT_TRUE(process_->CanRead);
        GetModules(*process_, *environment_);
    }

    // The address-space walk: Wine serves it by running code in the target.
    void ListMappingsAndInjections() {
        GetMappings(*process_, *environment_);
        FindCodeInjections(*process_, *environment_);
    }

    const TModule* EntryAt(std::uint64_t base) const { return process_->Modules.FindByBase(base); }
    std::uint64_t Value(const std::string& name) const { return session_->Value(name); }

    // A scan of the modules that only reads the target: no suspension, no
    // guard lifting, no guard scan, no thread contexts.
    const THookList& ScanByReading() {
        for (const auto& module : process_->Modules) module->ReleaseScanData();
        StartScan(*process_);
        TempUnprotect = false;
        ScanProcess(*process_, {true, true, true, true, true, false}, *environment_);
        ResetOptionsToBuiltIn();
        return *process_->Hooks;
    }

    // A full scan with every switch, the guard scan and hardware breakpoints included.
    const THookList& ScanEverything() {
        for (const auto& module : process_->Modules) module->ReleaseScanData();
        StartScan(*process_);
        TempSuspend = true;
        ScanProcess(*process_, {true, true, true, true, true, true}, *environment_);
        ScanHardwareBreakpoints(*process_, *environment_);
        ResetOptionsToBuiltIn();
        return *process_->Hooks;
    }

    const THook* Find(const THookList& hooks, const std::function<bool(const THook&)>& match) const {
        for (const auto& hook : hooks)
            if (match(*hook)) return hook.get();
        return nullptr;
    }
    const THook* PatchAt(const THookList& hooks, std::uint64_t address) const {
        return Find(hooks, [&](const THook& h) { return h.Kind == hkPatch && h.RestoreAddress == address; });
    }

public:
    static std::string Describe(const THookList& hooks) {
        std::string text;
        for (const auto& hook : hooks)
            text += Format("%d %s | %s | %s @0x%x\n", hook->Kind, hook->TypeText, hook->ObjectText, hook->InfoText, hook->Address);
        return text;
    }

protected:
    static inline ScanTargetSession* session_ = nullptr;
    static inline testing::LiveSystem* live_ = nullptr;
    static inline Win32TargetAccess* system_ = nullptr;
    static inline Environment* environment_ = nullptr;
    TProcess* process_ = nullptr;
};

// The scan binds contracts by the system's API set map, its own process's,
// and compares the target's with it: they are one map.
TEST_F(EndToEnd, TheTargetsApiSetMapIsTheSystems) {
    const auto system = ReadSystemApiSetMap(*system_, environment_->directories);
    ASSERT_TRUE(system.has_value());
    EXPECT_GT(system->Count(), 100u);
    const ProcessApiSetMap target = ReadApiSetMap(*system_, process_->Ref());
    ASSERT_TRUE(target.map.has_value());
    EXPECT_EQ(target.map->FirstDifference(*system), std::nullopt);
}

// What Wine can only answer by running code in the target: the address-space
// walk, protection changes, thread suspension and contexts. Emulated 32-bit
// Wine never completes these (tests/WINE-NOTES.md); the wine64 lane runs them.
class EndToEndWithTargetCalls : public EndToEnd {};

TEST_F(EndToEnd, ModulesOfTheLoaderSnapshot) {
    const TModule* fixture = EntryAt(Value("fixture"));
    ASSERT_NE(fixture, nullptr);
    EXPECT_EQ(fixture->Kind, mkModule);
    EXPECT_EQ(fixture->Name, "scan_fixture.dll");
    EXPECT_EQ(fixture->Path.substr(1, 2), ":\\");  // drive-letter form
    EXPECT_NE(process_->Modules.FindByFileName("kernel32.dll"), nullptr);
    const TModule* main = process_->Modules.FindByFileName("scan_target.exe");
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->IsMainImage);
    EXPECT_EQ(process_->Is64Bit, sizeof(void*) == 8);
}

TEST_F(EndToEndWithTargetCalls, MappingsRegionsAndInjections) {
    ListMappingsAndInjections();
    for (const char* name : {"data1", "data2"}) {
        const TModule* data = EntryAt(Value(name));
        ASSERT_NE(data, nullptr) << name;
        EXPECT_EQ(data->Kind, mkMappedFile);
        EXPECT_EQ(data->Name, "scan_target.dat");
        EXPECT_EQ(data->Info, "Regular Mapped File");
        EXPECT_EQ(data->Path, EntryAt(Value("data1"))->Path);
    }
    const TModule* pagefile = EntryAt(Value("pagefile"));
    ASSERT_NE(pagefile, nullptr);
    EXPECT_EQ(pagefile->Kind, mkPagefile);
    EXPECT_EQ(pagefile->Name, "<Pagefile backed>");
    EXPECT_EQ(pagefile->Info, "Pagefile region");

    const TModule* hidden = EntryAt(Value("hidden"));
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ(hidden->Kind, mkHiddenImage);
    EXPECT_EQ(hidden->Name, "odbccp32.dll");
    EXPECT_EQ(hidden->Info, "Mapped Image (No LDR Information)");
    EXPECT_GT(hidden->Size, 0x1000u);  // grown over all its regions
    EXPECT_NE(hidden->Exports, nullptr);

    const bool is64 = process_->Is64Bit;
    for (const char* name : {"exec1", "exec2"}) {
        const TModule* region = EntryAt(Value(name));
        ASSERT_NE(region, nullptr) << name;
        EXPECT_EQ(region->Kind, mkExecRegion);
        EXPECT_EQ(region->Name, Format("$exR%x", Value(name)));
        EXPECT_EQ(region->Size, 0x1000u);
        EXPECT_EQ(region->Info, "[ex]ecutable [R]egion");
    }
    const TModule* injected = EntryAt(Value("injected"));
    ASSERT_NE(injected, nullptr);
    EXPECT_EQ(injected->Kind, mkInjectedCode);
    EXPECT_EQ(injected->Name, Format("$rCode%x", Value("injected")));
    EXPECT_EQ(injected->Info, "contains intermodular code-references");
    ASSERT_NE(injected->References, nullptr);
    EXPECT_EQ(injected->References->Items(0).InstructionType, is64 ? "CALL QWORD PTR []" : "CALL DWORD PTR []");
    EXPECT_EQ(injected->References->Items(0).TargetModule, process_->Modules.FindByFileName("kernel32.dll"));

    const TModule* self = EntryAt(Value("self"));
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->Kind, mkSelfCode);
    EXPECT_EQ(self->Name, Format("$SrCode%x", Value("self")));
    EXPECT_EQ(self->Info, "only references itself (apparently)");

    EXPECT_EQ(EntryAt(Value("guarded")), nullptr);  // a guarded executable region is not listed
}

TEST_F(EndToEnd, ScanFindsEveryHookOfTheModules) {
    const bool is64 = process_->Is64Bit;
    const std::uint64_t payload = Value("payload");
    const TModule* fixture = EntryAt(Value("fixture"));
    ASSERT_NE(fixture, nullptr);
    const THookList& hooks = ScanByReading();
    struct Expected {
        std::string name;
        const THook* hook;  // checked before use
        std::string typePrefix;
        std::uint64_t destination;  // 0: not checked
    };
    std::vector<Expected> expected = {
        {"detour", PatchAt(hooks, Value("siteDetour")), "Inline - Detour", Value("thrice")},
        {"push/ret", PatchAt(hooks, Value("sitePushRet")), "Inline - PushRet", payload},
        {"int3", PatchAt(hooks, Value("siteInt3")), "Inline - INT 3 ", 0},
        {"relative call", Find(hooks, [&](const THook& h) { return h.Kind == hkPatch && h.Address == Value("siteCall"); }),
         "Inline - Relative [5 Bytes]", 0},
        {"custom", PatchAt(hooks, Value("siteCustom")), "Custom Patch", 0},
        {"iat", Find(hooks, [&](const THook& h) { return h.Kind == hkIAT && h.RestoreAddress == Value("iatSlot"); }),
         "IAT - Intermodular", payload},
        {"eat", Find(hooks, [&](const THook& h) { return h.Kind == hkEAT && h.RestoreAddress == Value("eatSlot"); }),
         "EAT - Local (Hidden)", 0},
        {"virtual method", Find(hooks, [&](const THook& h) { return h.TypeText == "VirtualMethod - Intermodular"; }),
         "VirtualMethod - Intermodular", payload},
        {"data pointer", Find(hooks, [&](const THook& h) { return h.Kind == hkPointer && h.Address == Value("dataPointer"); }),
         "[.data] PTR - Intermodular", payload},
        {"data pointer to an export", Find(hooks, [&](const THook& h) { return h.Kind == hkPointer && h.Address == Value("dataExport"); }),
         "[.data] PTR - Intermodular", 0},
        {"vtable moved to a copy", Find(hooks, [&](const THook& h) { return h.Kind == hkVTable && h.Address == Value("spare"); }),
         "VTable - Unknown Region", Value("vtableCopy")},
        // The import slot of GetTickCount and the function itself: two findings at one address.
        {"inline on an imported function", PatchAt(hooks, Value("tickInline")), "Inline - Detour", payload},
        {"guard pointer", Find(hooks, [&](const THook& h) { return h.Kind == hkPointer && h.Address == Value("guardSlot"); }),
         "Guard Pointer - Intermodular", payload},
        {"blanked library name",
         Find(hooks, [&](const THook& h) { return h.Kind == hkImportDescriptor && h.Address == Value("libraryName"); }),
         "IAT - Library Name Changed", 0},
    };
    if (is64) {
        expected.push_back({"delay import", Find(hooks, [&](const THook& h) { return h.Kind == hkIAT && h.RestoreAddress == Value("delaySlot"); }),
                            "IAT - Intermodular", payload});
        expected.push_back({"jmp [rip+0]", PatchAt(hooks, Value("siteAbsolute")), "Inline - Detour [14 Bytes]", payload});
        expected.push_back({"mov/jmp", PatchAt(hooks, Value("siteMovJump")), "Inline - Detour [12 Bytes]", payload});
        expected.push_back({"relay", PatchAt(hooks, Value("siteRelay")), "Inline - Detour [5 Bytes]", payload});
    }
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_NE(e.hook, nullptr) << Describe(hooks);
        EXPECT_EQ(e.hook->TypeText.rfind(e.typePrefix, 0), 0u) << e.hook->TypeText;
        if (e.destination != 0) {
            EXPECT_EQ(e.hook->Destination, e.destination);
        }
        EXPECT_EQ(e.hook->Process, process_);
    }
    if (is64) {
        EXPECT_EQ(PatchAt(hooks, Value("siteRelay"))->InfoText, Format("relay 0x%x -> 0x%x", Value("relay"), payload));
    }
    // Nothing outside the fixture but the patched GetTickCount: a clean process scans clean.
    for (const auto& hook : hooks) {
        if (hook->Address == Value("tickInline")) continue;
        EXPECT_EQ(hook->Module, fixture) << Describe(hooks);
    }
}

TEST_F(EndToEndWithTargetCalls, GuardPagesBreakpointsAndUnhooking) {
    ListMappingsAndInjections();
    const THookList& hooks = ScanEverything();
    const THook* guard = Find(hooks, [](const THook& h) { return h.Kind == hkPageGuard; });
    ASSERT_NE(guard, nullptr) << Describe(hooks);
    EXPECT_EQ(guard->Address, Value("guardedPage"));
    EXPECT_NE(guard->ObjectText.find("scan_target.dat->REGION"), std::string::npos);
    const THook* breakpoint = Find(hooks, [](const THook& h) { return h.Kind == hkHardwareBreakpoint; });
    ASSERT_NE(breakpoint, nullptr) << Describe(hooks);
    EXPECT_EQ(breakpoint->TypeText, "HW Breakpoint - Data OnWrite");
    EXPECT_EQ(breakpoint->Size, Value("breakpointThread"));

    // Undo what can be undone; the virtual method, the intermodular data pointers and the moved vtable are refused.
    for (const auto& hook : hooks) {
        if (UnhookFinding(*hook, *system_)) continue;
        EXPECT_TRUE(IsRefusedUnhook(*hook) || hook->Kind == hkPageGuard) << hook->TypeText;
    }
    const THookList& rescan = ScanEverything();
    for (const auto& hook : rescan) {
        const bool remaining = hook->Kind == hkPageGuard || hook->Kind == hkVTable || (hook->Kind == hkPointer && hook->Level != 3);
        EXPECT_TRUE(remaining) << Describe(rescan);
    }
}

// A patch behind a guard is a finding of its own and the guarded page a gap
// of the scan, never read; a module loaded from a folder no ANSI code page
// spells is compared like any other.
TEST(HidingPlaces, APatchBehindAGuardAndAModuleInAUnicodeFolderAreFound) {
    const auto& target = ScanTargetSession::Get(L"hidden");
    ASSERT_TRUE(target.Ready());
    testing::LiveSystem live;
    TProcess* process = live.Process(target.Pid());
    ASSERT_NE(process, nullptr);
    ASSERT_GT(GetModules(*process, live.environment), 0);
    for (int scan = 0; scan < 2; ++scan) {  // the guard is still there for the second
        for (const auto& module : process->Modules) module->ReleaseScanData();
        StartScan(*process);
        ScanProcess(*process, {true, true, true, true, true, true}, live.environment);
        const THookList& hooks = *process->Hooks;

        const std::uint64_t page = target.Value("guardedSite") & ~std::uint64_t{0xFFF};
        const THook* changed = hooks.FindByAddress(page);
        ASSERT_NE(changed, nullptr) << EndToEnd::Describe(hooks);
        EXPECT_EQ(changed->Kind, hkCodeProtection);
        EXPECT_EQ(changed->NewValue, static_cast<std::uint64_t>(PAGE_EXECUTE_READ | PAGE_GUARD));
        const auto gap = std::find_if(process->Coverage.begin(), process->Coverage.end(), [&](const TCoverageGap& g) {
            return g.Module != nullptr && g.Module->Base + g.Rva == page;
        });
        ASSERT_NE(gap, process->Coverage.end());
        EXPECT_EQ(gap->Reason, grGuarded);

        const TModule* copy = process->Modules.FindByBase(target.Value("unicodeCopy"));
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy->Path.find("\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBA\xD0\xB0-\xE6\xB8\xAC\xE8\xA9\xA6"),
                  std::string::npos)
            << copy->Path;  // as UTF-8
        EXPECT_EQ(copy->Name, "fixture-\xD0\xB6.dll");
        const THook* breakpoint = hooks.FindByAddress(target.Value("unicodeSite"));
        ASSERT_NE(breakpoint, nullptr) << EndToEnd::Describe(hooks);
        EXPECT_EQ(breakpoint->Kind, hkPatch);
        EXPECT_EQ(breakpoint->Module, copy);
        for (const TCoverageGap& other : process->Coverage) EXPECT_NE(other.Module, copy);
    }
}

}  // namespace
}  // namespace corvalent
