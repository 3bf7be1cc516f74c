// Guarded regions, hardware breakpoints, and undoing findings in the target.
#include <algorithm>
#include <functional>
#include <vector>

#include "discovery/mappings.h"
#include "engine/hardware_breakpoints.h"
#include "engine/unhook.h"
#include "native/engine/engine_fixture.h"
#include "pe/export_table.h"
#include "pe/import_table.h"

namespace corvalent {
namespace {

class TargetStateTest : public testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        LoadProcess(false, {"kernel32.dll", "user32.dll"});
        const auto file = testing::ReadHostFile(std::string(CORVALENT_PE_FIXTURE_DIR) + "/scan_fixture32.dll");
        fixtureBase_ = loader_->LoadFile("C:\\apps\\scan_fixture32.dll", file);
        loader_->BindAll();
        RefreshModules();
        kernel32_ = &ModuleNamed("kernel32.dll");
        tick_ = Export("kernel32.dll", "GetTickCount");
    }

    static ScanSwitches GuardOnly() { return {false, false, false, false, false, true}; }

    std::uint64_t fixtureBase_ = 0;
    TModule* kernel32_ = nullptr;
    std::uint64_t tick_ = 0;
};

TEST_F(TargetStateTest, GuardedRegionsThatOverlapAListedEntry) {
    TempSuspend = true;
    // A guarded code page of kernel32.
    const std::uint64_t page = (tick_ & ~0xFFFull);
    sim_->SplitAt(page);
    sim_->SplitAt(page + 0x2000);
    sim_->RegionAt(page)->protect |= memory::kGuard;
    // A thread stack's guard page and a guarded private executable region: no listed entry of interest.
    sim_->AddRegion({.base = 0x00300000, .size = 0x1000, .protect = memory::kReadWrite | memory::kGuard});
    sim_->AddRegion({.base = 0x00400000, .size = 0x1000, .protect = memory::kExecuteReadWrite});
    sim_->AddRegion({.base = 0x00401000, .size = 0x1000, .protect = memory::kExecuteReadWrite | memory::kGuard});

    const THookList& hooks = Scan(GuardOnly());
    ASSERT_EQ(OfKind(hooks, hkPageGuard).size(), 1u) << Describe(hooks);
    const THook& hook = *OfKind(hooks, hkPageGuard)[0];
    EXPECT_EQ(hook.Address, page);
    EXPECT_EQ(hook.Size, 0x2000u);
    EXPECT_EQ(hook.Module, nullptr);
    EXPECT_EQ(hook.ObjectText, Format("[1234] demo.exe!kernel32.dll->REGION[0x%.8x]", page));
    EXPECT_EQ(hook.InfoText, Format("0x%.8x [0x2000] ==> EXCEPTION_HANDLER", page));
    EXPECT_EQ(hook.TypeText, "PAGE_GUARD on Code/Data");
    // Nothing was lifted or touched: every guard is still armed.
    EXPECT_EQ(sim_->RegionAt(0x00300000)->protect, memory::kReadWrite | memory::kGuard);
    EXPECT_EQ(sim_->RegionAt(page)->protect & memory::kGuard, memory::kGuard);
    EXPECT_EQ(sim_->guardsConsumed, 0);
    const std::size_t linesBefore = log_.Lines().size();
    EXPECT_FALSE(UnhookFinding(hook, system_));
    EXPECT_FALSE(IsRefusedUnhook(hook));
    EXPECT_EQ(log_.Lines().size(), linesBefore);  // left alone, without a word

    // Reading lifts no guard: without the suspension, or with a thread that
    // could not be suspended, the guards found are the same.
    TempSuspend = false;
    EXPECT_EQ(OfKind(Scan(GuardOnly()), hkPageGuard).size(), 1u);
    TempSuspend = true;
    sim_->threads[1].suspendFails = true;
    EXPECT_EQ(OfKind(Scan(GuardOnly()), hkPageGuard).size(), 1u);
    EXPECT_EQ(sim_->threads[0].suspendCount, 0u);  // the one that was suspended was resumed
    EXPECT_EQ(sim_->guardsConsumed, 0);
}

// The listing's walk of the address space serves the guard scan of the scan
// that follows it, with the findings a walk of the guard scan's own gives: a
// guarded page of a module or of a mapped file, none of the page file or
// outside any entry. A later scan of the same listing walks again.
TEST_F(TargetStateTest, TheListingsWalkServesTheGuardScanThatFollowsIt) {
    const std::uint64_t page = tick_ & ~0xFFFull;
    sim_->SplitAt(page);
    sim_->SplitAt(page + 0x1000);
    sim_->RegionAt(page)->protect |= memory::kGuard;
    const std::uint64_t mapping = 0x00300000;
    sim_->AddRegion({.base = mapping, .size = 0x2000, .protect = memory::kReadOnly | memory::kGuard,
                     .type = memory::kMapped, .mappedFile = system_.DevicePath("C:\\data\\table.bin")});
    sim_->AddRegion({.base = 0x00310000, .size = 0x1000, .protect = memory::kReadWrite | memory::kGuard,
                     .type = memory::kMapped});  // backed by the page file
    sim_->AddRegion({.base = 0x00320000, .size = 0x1000, .protect = memory::kReadWrite | memory::kGuard});  // a stack's
    int walks = 0;  // queries from address 0 up
    sim_->onQuery = [&](std::uint64_t address) { walks += address == 0 ? 1 : 0; };
    const auto guarded = [](const THookList& hooks) {
        std::vector<std::uint64_t> at;
        for (const THook* hook : OfKind(hooks, hkPageGuard)) at.push_back(hook->Address);
        std::sort(at.begin(), at.end());
        return at;
    };

    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "judged from the listing's walk" : "a walk of its own");
        RefreshModules();
        GetMappings(process_, environment_);
        ASSERT_EQ(process_.Modules.FindByBase(mapping)->Kind, mkMappedFile);
        if (!kept) process_.WalkedGuards.reset();  // as the window does: it scans at the user's pace
        walks = 0;
        EXPECT_EQ(guarded(Scan(GuardOnly())), (std::vector<std::uint64_t>{mapping, page}));
        EXPECT_EQ(walks, kept ? 0 : 1);
    }

    const std::uint64_t user32 = ModuleNamed("user32.dll").Base;
    sim_->RegionAt(user32)->protect |= memory::kGuard;
    walks = 0;
    std::vector<std::uint64_t> expected = {mapping, page, user32};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(guarded(Scan(GuardOnly())), expected);
    EXPECT_EQ(walks, 1);
    EXPECT_EQ(sim_->guardsConsumed, 0);
}

TEST_F(TargetStateTest, HardwareBreakpointsByTheirEnableAndAccessBits) {
    const struct {
        std::string name;
        std::uint64_t dr7;
        unsigned reg;
        std::string type;
        bool reported;
    } cases[] = {
        {"local enable, execute", 0x00000001, 0, "HW Breakpoint - OnExecution", true},
        {"global enable, write", 0x00010002, 0, "HW Breakpoint - Data OnWrite", true},
        {"both enables, access", 0x00030003, 0, "HW Breakpoint - Data OnAccess", true},
        {"R/W 10", 0x00020001, 0, "HW Breakpoint - Data OnAccess", true},
        {"Dr3 global, write", 0x10000080, 3, "HW Breakpoint - Data OnWrite", true},
        {"no enable bit", 0xFFFF0000, 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& thread = sim_->threads[0];
        thread.registers = {};
        thread.registers.dr[c.reg] = tick_;
        thread.registers.dr7 = c.dr7;
        const THookList& hooks = Scan({});
        std::int32_t found = ScanHardwareBreakpoints(process_, environment_);
        if (!c.reported) {
            EXPECT_EQ(found, 0);
            EXPECT_EQ(hooks.Count(), 0u);
            continue;
        }
        ASSERT_EQ(found, 1);
        ASSERT_EQ(hooks.Count(), 1u);
        const THook& hook = hooks.Items(0);
        EXPECT_EQ(hook.Kind, hkHardwareBreakpoint);
        EXPECT_EQ(hook.Size, 21u);
        EXPECT_EQ(hook.Destination, tick_);
        EXPECT_EQ(hook.RestoreAddress, 2 * c.reg + 1);
        EXPECT_EQ(hook.RestoreSize, c.dr7);
        EXPECT_EQ(hook.InfoText, Format("Dr%d = 0x%.8x", c.reg, tick_));
        EXPECT_EQ(hook.TypeText, c.type);
        EXPECT_EQ(hook.ObjectText, "[1234]demo.exe->THREAD[21]->kernel32.dll->GetTickCount");
        EXPECT_EQ(thread.suspendCount, 0u);

        EXPECT_TRUE(UnhookFinding(hook, system_));
        EXPECT_EQ(thread.registers.dr7 & (3u << (2 * c.reg)), 0u);
        EXPECT_EQ(thread.suspendCount, 0u);
    }
}

// The threads are those of the process now, not those of the process list;
// a thread id reused by another process is never touched.
TEST_F(TargetStateTest, HardwareBreakpointsOfTheProcessAsItIsNow) {
    process_.ThreadIds = {21, 99};  // as listed: 22 was not there yet, 99 has ended since
    sim_->threads[1].registers.dr[0] = tick_;
    sim_->threads[1].registers.dr7 = 1;
    sim_->threads.push_back({.id = system_.selfThreadId});  // the scanner's own thread is skipped
    sim_->threads.back().registers.dr7 = 1;
    StartScan(process_);
    ASSERT_EQ(ScanHardwareBreakpoints(process_, environment_), 1);
    const THook& hook = process_.Hooks->Items(0);
    EXPECT_EQ(hook.Size, 22u);

    // Thread 22 ends and its id goes to another process before the undo.
    testing::SimThread reused = sim_->threads[1];
    sim_->threads.erase(sim_->threads.begin() + 1);
    testing::SimProcess& other = system_.AddProcess(4321, "other.exe");
    other.threads = {reused};
    EXPECT_FALSE(UnhookFinding(hook, system_));
    EXPECT_EQ(other.threads[0].registers.dr7, 1u);
    EXPECT_EQ(other.threads[0].suspendCalls, reused.suspendCalls);  // not even suspended
    EXPECT_TRUE(Logged("[01:02:03] Thread 22 no longer belongs to the scanned process: its breakpoint is left alone"));
}

TEST_F(TargetStateTest, RestorableFindingsAreWrittenBackAndRefusedOnesAreNot) {
    const auto fixtureFile = *system_.ReadWholeFile("C:\\apps\\scan_fixture32.dll");
    const auto fixtureImports = pe::ReadImports(*pe::PeImage::Parse(pe::ByteView(fixtureFile), pe::Layout::File));
    const std::uint64_t iatSlot = fixtureBase_ + fixtureImports.at(0).functions.at(0).addressSlotRva;  // GetTickCount
    ASSERT_EQ(sim_->Read<std::uint32_t>(iatSlot), tick_);
    const std::uint64_t remote = Export("user32.dll", "GetDesktopWindow");
    const std::uint64_t object = Export("scan_fixture32.dll", "g_square");
    const std::uint64_t vtable = sim_->Read<std::uint32_t>(object);
    std::vector<std::uint8_t> original(16);
    sim_->ReadBytes(tick_, original);

    Patch(tick_, {0xE9, 0x00, 0x00, 0x10, 0x00});                    // inline detour
    Poke<std::uint32_t>(iatSlot, static_cast<std::uint32_t>(remote));  // IAT
    Poke<std::uint32_t>(vtable + 8, static_cast<std::uint32_t>(tick_));  // virtual method (refused)
    Poke<std::uint32_t>(vtable, static_cast<std::uint32_t>(Export("scan_fixture32.dll", "Twice")));  // local slot of read-only data
    sim_->threads[0].registers.dr[1] = tick_;
    sim_->threads[0].registers.dr7 = 0x4;
    // An export slot of kernel32 (another function: an export record at an
    // address hides a later patch there) and a relocated slot of the fixture's code.
    const auto kernel32File = *system_.ReadWholeFile(kernel32_->Path);
    const auto image = *pe::PeImage::Parse(pe::ByteView(kernel32File), pe::Layout::File);
    const auto exports = *pe::ExportTable::Read(image);
    const pe::ExportDirectory directory = *image.ReadRva<pe::ExportDirectory>(image.Directory(pe::kExportDirectory).VirtualAddress);
    const std::uint64_t exportSlot = kernel32_->Base + directory.AddressOfFunctions + 4ull * *exports.FunctionIndexOfName("GetCurrentProcessId");
    const std::uint32_t exportRva = sim_->Read<std::uint32_t>(exportSlot);
    Poke<std::uint32_t>(exportSlot, exportRva + 0x10);
    const std::uint64_t globalLoad = Export("scan_fixture32.dll", "CallThroughGlobal") + 5;  // mov ecx, [g_shape]
    const std::uint32_t globalOperand = sim_->Read<std::uint32_t>(globalLoad);
    Poke<std::uint32_t>(globalLoad, globalOperand + 4);

    const THookList& hooks = Scan();
    ScanHardwareBreakpoints(process_, environment_);
    ASSERT_GE(hooks.Count(), 5u) << Describe(hooks);
    int written = 0;
    int refused = 0;
    for (const auto& hook : hooks) {
        if (UnhookFinding(*hook, system_)) {
            ++written;
        } else if (IsRefusedUnhook(*hook)) {
            ++refused;
        }
    }
    EXPECT_GE(written, 6);
    EXPECT_EQ(sim_->Read<std::uint32_t>(exportSlot), exportRva);
    EXPECT_EQ(sim_->Read<std::uint32_t>(globalLoad), globalOperand);
    EXPECT_GE(refused, 3);  // both virtual methods and the intermodular data-pointer view of one slot
    EXPECT_TRUE(Logged(Format("[01:02:03] Cannot unhook VTable-Hook! VMethod(0x%.8x)", vtable + 8)));

    // Only the refused method slot remains.
    std::vector<std::uint8_t> now(16);
    sim_->ReadBytes(tick_, now);
    EXPECT_EQ(now, original);
    EXPECT_EQ(sim_->Read<std::uint32_t>(iatSlot), tick_);
    EXPECT_EQ(sim_->threads[0].registers.dr7, 0u);
    const THookList& rescan = Scan();
    for (const auto& hook : rescan) EXPECT_EQ(hook->Address, vtable + 8) << Describe(rescan);

    // An intermodular vtable is refused with its own line.
    THook vtableHook;
    vtableHook.Kind = hkVTable;
    vtableHook.Process = &process_;
    vtableHook.Address = object;
    EXPECT_FALSE(UnhookFinding(vtableHook, system_));
    EXPECT_TRUE(IsRefusedUnhook(vtableHook));
    EXPECT_TRUE(Logged(Format("[01:02:03] Cannot unhook intermodular VTable indirections! VTable(0x%.8x)", object)));
}

// Undoing writes only over the bytes the scan saw, with the threads held for
// code, and says what it would write before it does.
TEST_F(TargetStateTest, UndoWritesOnlyOverTheBytesTheScanSaw) {
    std::vector<std::uint8_t> original(5);
    sim_->ReadBytes(tick_, original);
    const std::vector<std::uint8_t> detour = {0xE9, 0x00, 0x00, 0x10, 0x00};
    Patch(tick_, detour);
    const THookList& hooks = Scan({true, false, false, false, false, false});
    const THook* patch = nullptr;
    for (const auto& hook : hooks)
        if (hook->Kind == hkPatch && hook->RestoreAddress == tick_) patch = hook.get();
    ASSERT_NE(patch, nullptr) << Describe(hooks);

    const auto plan = PlannedUnhookWrite(*patch);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->address, tick_);
    EXPECT_EQ(plan->seen, std::vector<std::uint8_t>(detour.begin(), detour.begin() + plan->seen.size()));
    EXPECT_EQ(plan->clean, std::vector<std::uint8_t>(original.begin(), original.begin() + plan->clean.size()));

    // Someone rewrote the hook after the scan: it is left alone.
    Patch(tick_, {0xE9, 0x00, 0x00, 0x20, 0x00});
    EXPECT_FALSE(UnhookFinding(*patch, system_));
    EXPECT_TRUE(Logged(Format("[01:02:03] Left 0x%.8x alone: its bytes changed since the scan", tick_)));
    EXPECT_EQ(sim_->Read<std::uint8_t>(tick_ + 3), 0x20);

    // As the scan saw it: written with every thread suspended, and resumed after.
    Patch(tick_, detour);
    const int suspendsBefore = sim_->threads[0].suspendCalls;
    EXPECT_TRUE(UnhookFinding(*patch, system_));
    EXPECT_GT(sim_->threads[0].suspendCalls, suspendsBefore);
    for (const auto& thread : sim_->threads) EXPECT_EQ(thread.suspendCount, 0u);
    std::vector<std::uint8_t> now(5);
    sim_->ReadBytes(tick_, now);
    EXPECT_EQ(now, original);
    EXPECT_TRUE(UnhookFinding(*patch, system_));  // already clean: nothing to do

    // Kinds that write no bytes have no plan.
    THook vtable;
    vtable.Kind = hkVTable;
    vtable.Process = &process_;
    EXPECT_FALSE(PlannedUnhookWrite(vtable).has_value());
}

// Code is rewritten only at rest: with every thread of its process suspended
// and none about to go on inside the bytes rewritten. Otherwise it is left
// alone, with the thread named, and every thread suspended is resumed.
TEST_F(TargetStateTest, UndoingCodeWaitsForEveryThreadToStandOutsideIt) {
    const std::vector<std::uint8_t> detour = {0xE9, 0x00, 0x00, 0x10, 0x00};
    Patch(tick_, detour);
    const THookList& hooks = Scan({true, false, false, false, false, false});
    ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
    const THook& patch = hooks.Items(0);
    ASSERT_EQ(patch.RestoreAddress, tick_);
    const struct {
        std::string name;
        std::function<void(testing::SimProcess&)> arrange;
        std::string line;
    } cases[] = {
        {"a thread about to run inside the patch", [&](testing::SimProcess& p) { p.threads[1].context.instruction = tick_ + 2; },
         "thread 22 is executing inside it"},
        {"a thread at the patch's first byte", [&](testing::SimProcess& p) { p.threads[0].context.instruction = tick_; },
         "thread 21 is executing inside it"},
        {"a WOW64 thread whose 32-bit code goes on inside the patch",
         [&](testing::SimProcess& p) { p.threads[1].wow64Context = ThreadRegisters{.instruction = tick_ + 4}; },
         "thread 22 is executing inside it"},
        {"a thread that cannot be suspended", [](testing::SimProcess& p) { p.threads[0].suspendFails = true; },
         "thread 21 could not be suspended"},
        {"a thread that cannot be opened", [](testing::SimProcess& p) { p.threads[1].openFails = true; },
         "thread 22 could not be suspended"},
        {"a thread whose context cannot be read", [](testing::SimProcess& p) { p.threads[1].contextFails = true; },
         "thread 22 cannot be examined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->threads = {{.id = 21, .context = {.instruction = tick_ + 5}}, {.id = 22, .context = {.instruction = tick_ - 1}}};
        c.arrange(*sim_);
        EXPECT_FALSE(UnhookFinding(patch, system_));
        EXPECT_TRUE(Logged(Format("[01:02:03] Left 0x%.8x alone: ", tick_) + c.line));
        std::vector<std::uint8_t> now(detour.size());
        sim_->ReadBytes(tick_, now);
        EXPECT_EQ(now, detour);
        for (const auto& thread : sim_->threads) EXPECT_EQ(thread.suspendCount, 0u) << thread.id;
    }
    // Just before and just after the patch, the threads let it be undone.
    sim_->threads = {{.id = 21, .context = {.instruction = tick_ + 5}}, {.id = 22, .context = {.instruction = tick_ - 1}}};
    EXPECT_TRUE(UnhookFinding(patch, system_));
    for (const auto& thread : sim_->threads) EXPECT_EQ(thread.suspendCount, 0u) << thread.id;
}

// A data slot is made writable as read-write data, not as code; only a slot
// on an executable page keeps the execute right while it is written (a
// thread may be running there).
TEST_F(TargetStateTest, DataSlotsAreWrittenAsDataAndCodeAsCode) {
    const auto fixtureFile = *system_.ReadWholeFile("C:\\apps\\scan_fixture32.dll");
    const auto fixtureImports = pe::ReadImports(*pe::PeImage::Parse(pe::ByteView(fixtureFile), pe::Layout::File));
    const std::uint64_t iatSlot = fixtureBase_ + fixtureImports.at(0).functions.at(0).addressSlotRva;
    Poke<std::uint32_t>(iatSlot, static_cast<std::uint32_t>(Export("user32.dll", "GetDesktopWindow")));
    Patch(tick_, {0xCC});
    const THookList& hooks = Scan();
    const auto imports = OfKind(hooks, hkIAT);
    const auto patches = OfKind(hooks, hkPatch);
    ASSERT_EQ(imports.size(), 1u) << Describe(hooks);
    ASSERT_EQ(patches.size(), 1u) << Describe(hooks);
    std::vector<std::uint32_t> asked;
    sim_->onProtect = [&](std::uint64_t, std::uint64_t, std::uint32_t protect) { asked.push_back(protect); };
    const std::uint64_t slotPage = iatSlot & ~0xFFFull;
    sim_->SplitAt(slotPage);
    sim_->SplitAt(slotPage + 0x1000);
    const std::uint32_t dataProtect = sim_->RegionAt(slotPage)->protect;
    const struct {
        std::string name;
        const THook* finding;
        std::uint32_t pageProtect;  // 0: as mapped
        std::uint32_t written;
    } cases[] = {
        {"an import slot", imports[0], 0, memory::kReadWrite},
        {"an import slot on an executable page", imports[0], memory::kExecuteRead, memory::kExecuteReadWrite},
        {"code", patches[0], 0, memory::kExecuteReadWrite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->RegionAt(slotPage)->protect = c.pageProtect != 0 ? c.pageProtect : dataProtect;
        const std::uint32_t before = sim_->RegionAt(c.finding->RestoreAddress)->protect;
        Patch(c.finding->RestoreAddress, PlannedUnhookWrite(*c.finding)->seen);  // hooked again, as the scan saw it
        asked.clear();
        ASSERT_TRUE(UnhookFinding(*c.finding, system_));
        ASSERT_EQ(asked.size(), 2u);  // made writable, then put back
        EXPECT_EQ(asked[0], c.written);
        EXPECT_EQ(asked[1], before);
    }
}

// Nulling writes only over the bytes that were read from the region, and
// reads back what it wrote.
TEST_F(TargetStateTest, NullingARegionChecksItFirstAndAfter) {
    testing::SimRegion& region = sim_->AddRegion({.base = 0x00900000, .size = 0x2000, .protect = memory::kExecuteReadWrite});
    region.bytes[0x10] = 0xC3;
    TModule injected;
    injected.Owner = &process_;
    injected.Name = "00900000";
    injected.Base = region.base;
    injected.Size = region.size;
    ReadModuleMemory(injected, system_);
    ASSERT_NE(injected.MemCopy, nullptr);

    Poke<std::uint8_t>(0x00900010, 0x90);  // rewritten since it was read
    EXPECT_FALSE(NullRegion(injected, system_));
    EXPECT_TRUE(Logged("[01:02:03] Left 00900000 alone: its bytes changed since they were read"));
    EXPECT_EQ(sim_->Read<std::uint8_t>(0x00900010), 0x90);

    ReadModuleMemory(injected, system_);
    sim_->RegionAt(0x00900000)->writeRefused = true;
    EXPECT_FALSE(NullRegion(injected, system_));
    sim_->RegionAt(0x00900000)->writeRefused = false;
    EXPECT_TRUE(NullRegion(injected, system_));
    std::vector<std::uint8_t> now(0x2000, 0xFF);
    sim_->ReadBytes(0x00900000, now);
    EXPECT_EQ(now, std::vector<std::uint8_t>(0x2000, 0));

    sim_->RemoveRegion(0x00900000);  // freed since it was listed
    EXPECT_FALSE(NullRegion(injected, system_));
    EXPECT_TRUE(Logged("[01:02:03] Cannot null 00900000: its memory can no longer be read"));
}

// A patch cannot hide behind its page's protection: a code page that is
// guarded, no-access or writable is a finding of its own whatever switches
// are on. What cannot be read is read around and reported as a gap, the
// guard stays armed for the handler waiting on it, and the rest of the module
// is compared as before.
TEST_F(TargetStateTest, APatchedCodePageCannotHideBehindItsProtection) {
    const std::uint64_t page = tick_ & ~0xFFFull;
    const std::uint64_t sleep = Export("kernel32.dll", "Sleep");
    ASSERT_NE(sleep & ~0xFFFull, page);
    sim_->SplitAt(page);
    sim_->SplitAt(page + 0x1000);
    ASSERT_EQ(sim_->RegionAt(page)->protect, memory::kExecuteRead);
    Patch(tick_, {0xCC});
    Patch(sleep, {0xE9, 0x00, 0x00, 0x10, 0x00});
    const struct {
        std::uint32_t protect;
        bool readable;
    } cases[] = {
        {memory::kGuard, false},
        {memory::kNoAccess, false},
        {memory::kExecuteRead | memory::kGuard, false},
        {memory::kExecuteReadWrite, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Format("protection 0x%x", c.protect));
        sim_->RegionAt(page)->protect = c.protect;
        for (const bool patchesOnly : {true, false}) {
            const THookList& hooks = Scan(patchesOnly ? ScanSwitches{true, false, false, false, false, false} : Everything());
            const auto changed = OfKind(hooks, hkCodeProtection);
            ASSERT_EQ(changed.size(), 1u) << Describe(hooks);
            EXPECT_EQ(changed[0]->Address, page);
            EXPECT_EQ(changed[0]->Size, 0x1000u);
            EXPECT_EQ(changed[0]->OldValue, memory::kExecuteRead);
            EXPECT_EQ(changed[0]->NewValue, c.protect);
            EXPECT_NE(hooks.FindByAddress(sleep), nullptr) << Describe(hooks);
            EXPECT_EQ(hooks.FindByAddress(tick_) != nullptr, c.readable) << Describe(hooks);
            EXPECT_EQ(process_.Coverage.Empty(), c.readable);
            if (!c.readable) {
                const TCoverageGap& gap = process_.Coverage.Items(0);
                EXPECT_EQ(gap.Module, kernel32_);
                EXPECT_EQ(gap.Rva, page - kernel32_->Base);
                EXPECT_EQ(gap.Size, 0x1000u);
                EXPECT_EQ(gap.Reason, (c.protect & memory::kGuard) != 0 ? grGuarded : grNoAccess);
            }
            EXPECT_EQ(sim_->RegionAt(page)->protect, c.protect);
            EXPECT_EQ(sim_->guardsConsumed, 0);
        }
    }
    const THook& changed = *OfKind(*process_.Hooks, hkCodeProtection)[0];
    EXPECT_EQ(changed.TypeText, "Code Page - Protection Changed");
    EXPECT_EQ(changed.InfoText, Format("0x%.8x [0x1000] PAGE_EXECUTE_READ => PAGE_EXECUTE_READWRITE", page));

    // Undone, the page gets its section's protection back, but only while it still has the one the scan saw.
    sim_->RegionAt(page)->protect = memory::kExecuteRead | memory::kGuard;
    EXPECT_FALSE(UnhookFinding(changed, system_));
    EXPECT_EQ(sim_->RegionAt(page)->protect, memory::kExecuteRead | memory::kGuard);
    sim_->RegionAt(page)->protect = memory::kExecuteReadWrite;
    EXPECT_TRUE(UnhookFinding(changed, system_));
    EXPECT_EQ(sim_->RegionAt(page)->protect, memory::kExecuteRead);
}

// The loader's entry may be shortened to hide code past its end, or stretched
// to make the copy fail: the image is read as it is mapped.
TEST_F(TargetStateTest, TheImageIsReadAsMappedWhateverTheLoaderEntrySays) {
    const TModule& fixture = *process_.Modules.FindByBase(fixtureBase_);
    const std::uint64_t mapped = fixture.Size;
    const std::uint64_t site = Export("scan_fixture32.dll", "HookSite9");
    ASSERT_GT(site - fixtureBase_, 0x1000u);
    Patch(site, {0xE9, 0x00, 0x00, 0x10, 0x00});
    for (const std::uint64_t claimed : {std::uint64_t{0x1000}, std::uint64_t{0x7FFF0000}}) {
        SCOPED_TRACE(claimed);
        for (ModuleEntry& entry : sim_->modules)
            if (entry.base == fixtureBase_) entry.size = claimed;
        RefreshModules();
        const THookList& hooks = Scan({true, false, false, false, false, false});
        ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
        EXPECT_EQ(hooks.Items(0).Address, site);
        EXPECT_TRUE(Logged(Format("[01:02:03] The loader's entry gives scan_fixture32.dll a size of 0x%x, but its image "
                                  "spans 0x%x in memory: the image is read as mapped",
                                  claimed, mapped)));
    }
}

}  // namespace
}  // namespace corvalent
