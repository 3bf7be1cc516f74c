// Class vtables traced from code, and function pointers in data sections,
// on the MinGW-built fixture DLL.
#include "discovery/vtables.h"
#include "native/engine/engine_fixture.h"
#include "support/pe_builder.h"

namespace corvalent {
namespace {

class VTableScanTest : public testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        LoadProcess(false, {"kernel32.dll"});
        const auto file = testing::ReadHostFile(std::string(CORVALENT_PE_FIXTURE_DIR) + "/scan_fixture32.dll");
        ASSERT_FALSE(file.empty());
        base_ = loader_->LoadFile("C:\\apps\\scan_fixture32.dll", file);
        loader_->BindAll();
        RefreshModules();
        fixture_ = &ModuleNamed("scan_fixture32.dll");
        object_ = Export("scan_fixture32.dll", "g_square");
        vtable_ = sim_->Read<std::uint32_t>(object_);
        operations_ = Export("scan_fixture32.dll", "g_operations");
        tick_ = Export("kernel32.dll", "GetTickCount");
        ASSERT_TRUE(fixture_->Contains(vtable_));
    }

    // The traced vtable of g_square.
    const TVtable* TracedVTable() const {
        return fixture_->VTables ? fixture_->VTables->FindByInstance(object_) : nullptr;
    }

    std::uint64_t base_ = 0;
    TModule* fixture_ = nullptr;
    std::uint64_t object_ = 0;
    std::uint64_t vtable_ = 0;
    std::uint64_t operations_ = 0;
    std::uint64_t tick_ = 0;
};

TEST_F(VTableScanTest, EachGlobalInstanceIsTracedOnceWithItsSlots) {
    const THookList& hooks = Scan();
    EXPECT_EQ(hooks.Count(), 0u) << Describe(hooks);
    // g_square from two code sites, g_spare from one: one entry per instance, the same table.
    ASSERT_EQ(fixture_->VTables ? fixture_->VTables->Count() : 0u, 2u);
    const std::uint64_t spare = Export("scan_fixture32.dll", "g_spare");
    EXPECT_EQ(fixture_->VTables->Items(1).ClassInstance, spare);
    EXPECT_EQ(fixture_->VTables->Items(1).BaseAddress, vtable_);
    const TVtable& table = *TracedVTable();
    EXPECT_EQ(table.ClassInstance, object_);
    EXPECT_EQ(table.BaseAddress, vtable_);
    EXPECT_EQ(table.Rva, vtable_ - base_);
    EXPECT_EQ(table.OwnerModule, fixture_);
    EXPECT_EQ(table.Process, &process_);
    ASSERT_EQ(table.Methods.size(), 3u);
    EXPECT_EQ(table.Size, 12u);
    for (const TVirtualMethod& method : table.Methods) {
        EXPECT_FALSE(method.Modified);
        EXPECT_TRUE(fixture_->Contains(method.CurrentAddress));
    }

    // Without the vtable switch nothing is traced.
    Scan({true, true, true, false, false, true});
    EXPECT_EQ(fixture_->VTables, nullptr);
}

TEST_F(VTableScanTest, RedirectedMethodSlotsByWhereTheyLead) {
    const std::uint64_t slot = vtable_ + 8;  // Scale
    const std::uint32_t original = sim_->Read<std::uint32_t>(slot);
    const std::uint64_t local = Export("scan_fixture32.dll", "Twice");
    const struct {
        std::string name;
        std::uint64_t destination;
        std::uint8_t level;
        std::string type;
        std::string dataType;
        std::string region;
    } cases[] = {{"into kernel32", tick_, 0, "VirtualMethod - Intermodular", "[.data] PTR - Intermodular", "kernel32.dll"},
                 {"inside the module", local, 1, "VirtualMethod - Local", "[.data] PTR - Local", "scan_fixture32.dll"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Poke<std::uint32_t>(slot, static_cast<std::uint32_t>(c.destination));
        const THookList& hooks = Scan();
        const auto pointers = OfKind(hooks, hkPointer);
        ASSERT_EQ(pointers.size(), 2u) << Describe(hooks);
        const THook& method = *pointers[0];
        EXPECT_EQ(method.Level, c.level);
        EXPECT_EQ(method.TypeText, c.type);
        EXPECT_EQ(method.Address, slot);
        EXPECT_EQ(method.Destination, c.destination);
        EXPECT_EQ(method.Module, fixture_);
        EXPECT_EQ(method.ObjectText, Format("[1234] demo.exe!scan_fixture32.dll->VTABLE(0x%x)::[2]", vtable_));
        EXPECT_EQ(method.InfoText, Format("VMethod[0x%.8x] ==> VMethod[0x%.8x] [%s]", original, c.destination, c.region));
        const THook& data = *pointers[1];  // the same slot, seen as a data pointer of .rdata
        EXPECT_EQ(data.TypeText, c.dataType);
        EXPECT_EQ(data.Level, c.level + 2);
        EXPECT_EQ(data.Address, slot);
        ASSERT_NE(TracedVTable(), nullptr);
        EXPECT_TRUE(TracedVTable()->Methods[2].Modified);
        EXPECT_FALSE(TracedVTable()->Methods[1].Modified);
    }
}

TEST_F(VTableScanTest, DataPointersByWhereTheyLead) {
    // g_operations lies in writable .data and the file initialises it to the
    // module's functions: any other value is a redirection, export or not.
    const std::uint64_t slot = operations_ + 4;  // Thrice
    const std::uint32_t original = sim_->Read<std::uint32_t>(slot);
    sim_->AddRegion({.base = 0x00900000, .size = 0x1000, .protect = memory::kExecuteReadWrite});
    const std::uint64_t dataSection = base_ + 0x2000;
    ASSERT_TRUE(operations_ >= dataSection && operations_ < dataSection + 0x1000);
    const std::uint64_t negate = Export("scan_fixture32.dll", "Negate");
    const struct {
        std::string name;
        std::uint64_t destination;
        std::uint8_t level;
        std::string type;
        std::string where;
    } cases[] = {
        {"into unexported code of kernel32", tick_ + 1, 2, "[.data] PTR - Intermodular", "[kernel32.dll]"},
        {"to an export of kernel32", tick_, 2, "[.data] PTR - Intermodular", "[kernel32.dll]"},
        {"to another function of the module", negate, 3, "[.data] PTR - Local", "[scan_fixture32.dll]"},
        {"into a private allocation", 0x00900010, 0, "[.data] PTR - Unknown Region", "(unknown region)"},
        {"outside every region", 0x00A00000, 0, "[.data] PTR - Unknown Region", "(unknown region)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Poke<std::uint32_t>(slot, static_cast<std::uint32_t>(c.destination));
        const THookList& hooks = Scan();
        ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
        const THook& hook = hooks.Items(0);
        EXPECT_EQ(hook.Kind, hkPointer);
        EXPECT_EQ(hook.Level, c.level);
        EXPECT_EQ(hook.TypeText, c.type);
        EXPECT_EQ(hook.Rva, slot - base_);
        EXPECT_EQ(hook.Address, slot);
        EXPECT_EQ(hook.Destination, c.destination);
        EXPECT_EQ(hook.RestoreAddress, slot);
        EXPECT_EQ(hook.RestoreData, original);
        EXPECT_EQ(hook.ObjectText, Format("[1234] demo.exe!scan_fixture32.dll::[.data]+0x%x", slot - dataSection));
        EXPECT_EQ(hook.InfoText, Format("0x%.8x -> 0x%.8x ", original, c.destination) + c.where);
    }

    // A cleared pointer leads nowhere; a data pointer the file initialises to
    // data (g_shape, to the global object) is the program's to change.
    Poke<std::uint32_t>(slot, 0);
    Poke<std::uint32_t>(Export("scan_fixture32.dll", "g_shape"), 0x00900010);
    EXPECT_EQ(Scan().Count(), 0u) << Describe(*process_.Hooks);

    // g_clock starts at the import stub of GetTickCount: the function the stub
    // leads to is the same pointer; another one is a redirection.
    const std::uint64_t clock = Export("scan_fixture32.dll", "g_clock");
    Poke<std::uint32_t>(clock, static_cast<std::uint32_t>(tick_));
    EXPECT_EQ(Scan().Count(), 0u) << Describe(*process_.Hooks);
    Poke<std::uint32_t>(clock, static_cast<std::uint32_t>(Export("kernel32.dll", "Sleep")));
    EXPECT_EQ(OfKind(Scan(), hkPointer).size(), 1u) << Describe(*process_.Hooks);
    Poke<std::uint32_t>(clock, static_cast<std::uint32_t>(tick_));

    // g_lazyTick starts at a stub that looks GetTickCount up by name and
    // stores it over the pointer: that export is what the program put there.
    const std::uint64_t lazy = Export("scan_fixture32.dll", "g_lazyTick");
    Poke<std::uint32_t>(lazy, static_cast<std::uint32_t>(tick_));
    EXPECT_EQ(Scan().Count(), 0u) << Describe(*process_.Hooks);
    Poke<std::uint32_t>(lazy, static_cast<std::uint32_t>(Export("kernel32.dll", "Sleep")));
    EXPECT_EQ(OfKind(Scan(), hkPointer).size(), 1u) << Describe(*process_.Hooks);
    // The same name exported by a DLL neither the stub nor the import table names: a proxy.
    const std::uint64_t proxy = loader_->LoadFile("C:\\apps\\proxy.dll", *system_.ReadWholeFile(ModuleNamed("kernel32.dll").Path));
    RefreshModules();
    Poke<std::uint32_t>(lazy, static_cast<std::uint32_t>(proxy + (tick_ - ModuleNamed("kernel32.dll").Base)));
    const auto proxied = OfKind(Scan(), hkPointer);
    ASSERT_EQ(proxied.size(), 1u) << Describe(*process_.Hooks);
    EXPECT_EQ(proxied[0]->TypeText, "[.data] PTR - Intermodular");
    EXPECT_EQ(proxied[0]->Address, lazy);
}

// The loader writes the system's Control Flow Guard routines into the slots
// the load configuration names, though they lie in read-only data: those lie
// in ntdll's code. Any other value routes the module's indirect calls.
TEST_F(VTableScanTest, GuardFunctionPointersHoldTheFilesValueOrNtdllsCode) {
    const std::uint64_t check = Export("scan_fixture32.dll", "g_guard_check");
    const std::uint64_t dispatch = Export("scan_fixture32.dll", "g_guard_dispatch");
    const std::uint32_t clean = sim_->Read<std::uint32_t>(dispatch);
    const std::uint64_t ntdllCode = Export("ntdll.dll", "RtlAllocateHeap");
    const std::uint64_t ntdllData = ModuleNamed("ntdll.dll").Base + 0x40;  // its headers
    sim_->AddRegion({.base = 0x00900000, .size = 0x1000, .protect = memory::kExecuteReadWrite});
    // An ntdll.dll of the program's own folder is no system routine.
    const auto ntdllFile = *system_.ReadWholeFile(ModuleNamed("ntdll.dll").Path);
    const std::uint64_t impostor = loader_->LoadFile("C:\\apps\\ntdll.dll", ntdllFile);
    RefreshModules();
    const std::uint64_t impostorCode = impostor + (ntdllCode - ModuleNamed("ntdll.dll").Base);
    const struct {
        std::string name;
        std::uint64_t value;
        std::string type;  // empty: no finding
        std::string where;
    } cases[] = {
        {"the file's value", clean, "", ""},
        {"the code of the system's ntdll", ntdllCode, "", ""},
        {"ntdll's headers", ntdllData, "Guard Pointer - Intermodular", "[ntdll.dll]"},
        {"another ntdll.dll", impostorCode, "Guard Pointer - Intermodular", "[ntdll.dll]"},
        {"another DLL", tick_, "Guard Pointer - Intermodular", "[kernel32.dll]"},
        {"the module itself", Export("scan_fixture32.dll", "Twice"), "Guard Pointer - Local", "[scan_fixture32.dll]"},
        {"a private allocation", 0x00900010, "Guard Pointer - Unknown Region", "(unknown region)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Poke<std::uint32_t>(check, static_cast<std::uint32_t>(ntdllCode));  // as the loader fills it
        Poke<std::uint32_t>(dispatch, static_cast<std::uint32_t>(c.value));
        const THookList& hooks = Scan();
        if (c.type.empty()) {
            EXPECT_EQ(hooks.Count(), 0u) << Describe(hooks);
            continue;
        }
        ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
        const THook& hook = hooks.Items(0);
        EXPECT_EQ(hook.Kind, hkPointer);
        EXPECT_EQ(hook.Level, 0);
        EXPECT_EQ(hook.TypeText, c.type);
        EXPECT_EQ(hook.Address, dispatch);
        EXPECT_EQ(hook.Destination, c.value);
        EXPECT_EQ(hook.RestoreData, clean);
        EXPECT_EQ(hook.ObjectText, "[1234] demo.exe!scan_fixture32.dll::GuardCFDispatchFunctionPointer");
        EXPECT_EQ(hook.InfoText, Format("0x%.8x -> 0x%.8x ", clean, c.value) + c.where);
    }
}

// The usual way of hooking one object: its vtable copied to the heap and
// the object's vtable pointer moved to the copy.
TEST_F(VTableScanTest, AGlobalObjectWhoseVTableWasMovedToACopy) {
    sim_->AddRegion({.base = 0x00600000, .size = 0x1000, .protect = memory::kReadWrite});
    for (std::uint64_t i = 0; i < 3; ++i) Poke<std::uint32_t>(0x00600000 + 4 * i, sim_->Read<std::uint32_t>(vtable_ + 4 * i));
    Poke<std::uint32_t>(0x00600008, static_cast<std::uint32_t>(tick_));  // Scale, replaced in the copy
    Poke<std::uint32_t>(object_, 0x00600000);
    const THookList& hooks = Scan();
    ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
    const THook& hook = hooks.Items(0);
    EXPECT_EQ(hook.Kind, hkVTable);
    EXPECT_EQ(hook.Address, object_);
    EXPECT_EQ(hook.Destination, 0x00600000u);
    EXPECT_EQ(hook.TypeText, "VTable - Unknown Region");
    EXPECT_EQ(hook.InfoText, Format("Class(0x%.8x).VTABLE ==> 0x00600000 (unknown region)", object_));
}

// Objects and globals are read from the scan's copies of the modules: one
// on a guarded page, which the copy reads around, is not traced, and the
// guard stays armed.
TEST_F(VTableScanTest, AnObjectOnAGuardedPageIsNotTouched) {
    const std::uint64_t page = object_ & ~0xFFFull;
    sim_->SplitAt(page);
    sim_->SplitAt(page + 0x1000);
    sim_->RegionAt(page)->protect |= memory::kGuard;
    Scan();
    EXPECT_EQ(TracedVTable(), nullptr);
    EXPECT_EQ(sim_->guardsConsumed, 0);
    EXPECT_EQ(sim_->RegionAt(page)->protect & memory::kGuard, memory::kGuard);
}

TEST_F(VTableScanTest, AnInstanceWhoseVTableLiesInAnotherModule) {
    // The vtable pointer now leads to a table in kernel32 whose first entry leads into a module.
    const TModule& kernel32 = ModuleNamed("kernel32.dll");
    std::uint64_t foreign = 0;
    for (std::uint64_t at = kernel32.Base + 0x1000; at < kernel32.Base + kernel32.Size && foreign == 0; at += 4) {
        const std::uint32_t first = sim_->Read<std::uint32_t>(at);
        if (process_.Modules.FindByAddress(first) != nullptr && sim_->Read<std::uint32_t>(at + 8) != 0) foreign = at;
    }
    ASSERT_NE(foreign, 0u);
    Poke<std::uint32_t>(object_, static_cast<std::uint32_t>(foreign));
    const THookList& hooks = Scan();
    const auto vtables = OfKind(hooks, hkVTable);
    ASSERT_EQ(vtables.size(), 1u) << Describe(hooks);
    const THook& hook = *vtables[0];
    EXPECT_EQ(hook.Address, object_);
    EXPECT_EQ(hook.Rva, object_ - base_);
    EXPECT_EQ(hook.Destination, foreign);
    EXPECT_EQ(hook.Size, 4u);
    EXPECT_EQ(hook.TypeText, "Intermodular VTable");
    EXPECT_EQ(hook.ObjectText, Format("[1234] demo.exe!scan_fixture32.dll+0x%x", object_ - base_));
    EXPECT_EQ(hook.InfoText, Format("Class(0x%.8x).VTABLE ==> 0x%.8x [kernel32.dll]", object_, foreign));
    EXPECT_EQ(TracedVTable(), nullptr);  // kernel32's slots are not compared during the fixture's turn
}

TEST_F(VTableScanTest, ObjectsOutsideEveryRegionAreNeverRecorded) {
    // The global now points at a copy of the object on a private heap page, or at nothing.
    sim_->AddRegion({.base = 0x00500000, .size = 0x1000, .protect = memory::kReadWrite});
    const std::uint64_t shape = Export("scan_fixture32.dll", "g_shape");
    sim_->Write<std::uint32_t>(0x00500010, static_cast<std::uint32_t>(vtable_));
    for (const std::uint32_t object : {0x00500010u, 0u}) {
        Poke<std::uint32_t>(shape, object);
        Scan();
        EXPECT_EQ(TracedVTable(), nullptr) << std::hex << object;
    }
}

// A global object that code reaches by its address (lea ecx, [object]), not
// through a pointer: the file points its vtable pointer, a slot of writable
// data, at a table in read-only data. A crafted image, as no compiler calls
// a global object's method through its vtable.
class GlobalObjectTest : public testing::EngineTest {
protected:
    static constexpr std::uint64_t kPreferredBase = 0x10000000;

    void SetUp() override {
        EngineTest::SetUp();
        LoadProcess(false, {"kernel32.dll"});
        using testing::PeBuilder;
        constexpr std::uint32_t kRead = 0x40000000;
        constexpr std::uint32_t kInitialised = 0x40;
        const auto va = [](std::uint32_t rva) { return static_cast<std::uint32_t>(kPreferredBase + rva); };
        PeBuilder builder(false, kPreferredBase);
        const std::uint32_t text = builder.NextRva();
        const std::uint32_t rdata = text + PeBuilder::kAlignment;
        const std::uint32_t data = rdata + PeBuilder::kAlignment;
        // lea ecx, [object] / mov eax, [ecx] / call [eax + 4] / ret, and two methods.
        std::vector<std::uint8_t> code(0x100, 0xCC);
        const std::uint8_t call[] = {0x8D, 0x0D, 0, 0, 0, 0, 0x8B, 0x01, 0xFF, 0x50, 0x04, 0xC3};
        std::copy(std::begin(call), std::end(call), code.begin());
        PeBuilder::Put<std::uint32_t>(code, 2, va(data));
        code[0x40] = code[0x50] = 0xC3;
        // The object's table, and another one of the module's with its entries the other way round.
        std::vector<std::uint8_t> tables;
        for (const auto& [at, method] : {std::pair{0u, 0x40u}, {4u, 0x50u}, {0x10u, 0x50u}, {0x14u, 0x40u}})
            PeBuilder::Put<std::uint32_t>(tables, at, va(text + method));
        std::vector<std::uint8_t> object(0x200, 0);
        PeBuilder::Put<std::uint32_t>(object, 0, va(rdata));
        builder.AddSection(".text", std::move(code), pe::kSectionCode | pe::kSectionExecute | kRead);
        builder.AddSection(".rdata", std::move(tables), kRead | kInitialised);
        builder.AddSection(".data", std::move(object), kRead | pe::kSectionWrite | kInitialised);
        const auto relocations =
            testing::BuildRelocationSection({text + 2, rdata, rdata + 4, rdata + 0x10, rdata + 0x14, data});
        const auto size = static_cast<std::uint32_t>(relocations.size());
        builder.SetDirectory(pe::kBaseRelocationDirectory, builder.AddSection(".reloc", relocations, kRead | kInitialised), size);
        base_ = loader_->LoadFile("C:\\apps\\objects.dll", builder.Build());
        loader_->BindAll();
        RefreshModules();
        object_ = base_ + data;
        table_ = base_ + rdata;
    }

    static ScanSwitches DataPointersOnly() { return {.Patches = true, .DataPointers = true}; }

    std::uint64_t base_ = 0;
    std::uint64_t object_ = 0;
    std::uint64_t table_ = 0;
};

TEST_F(GlobalObjectTest, IsTracedFromTheAddressTheCodeTakes) {
    EXPECT_EQ(Scan().Count(), 0u) << Describe(*process_.Hooks);
    const TModule& module = ModuleNamed("objects.dll");
    ASSERT_NE(module.VTables, nullptr);
    const TVtable* traced = module.VTables->FindByInstance(object_);
    ASSERT_NE(traced, nullptr);
    EXPECT_EQ(traced->BaseAddress, table_);
    EXPECT_EQ(traced->Methods.size(), 2u);
}

TEST_F(GlobalObjectTest, ItsTablePointerIsJudgedByTheTableItNowLeadsTo) {
    const std::uint64_t method = base_ + 0x1040;
    const std::uint64_t heap = 0x00600000;
    sim_->AddRegion({.base = heap, .size = 0x1000, .protect = memory::kReadWrite});
    Poke<std::uint32_t>(heap, static_cast<std::uint32_t>(method));
    Poke<std::uint32_t>(heap + 4, static_cast<std::uint32_t>(Export("kernel32.dll", "GetTickCount")));
    const std::uint64_t copy = object_ + 0x100;  // the same entries, kept by the module in its own data
    Poke<std::uint32_t>(copy, static_cast<std::uint32_t>(method));
    Poke<std::uint32_t>(copy + 4, static_cast<std::uint32_t>(base_ + 0x1050));
    const TModule& kernel32 = ModuleNamed("kernel32.dll");
    const struct {
        std::string name;
        std::uint64_t table;
        std::string type;  // empty: no finding
        std::uint8_t level;
    } cases[] = {
        {"a copy on the heap with a method replaced", heap, "[.data] PTR - Unknown Region", 0},
        {"a table of another module", kernel32.Base + 0x1000, "[.data] PTR - Intermodular", 2},
        {"another table of the module", table_ + 0x10, "[.data] PTR - Local", 3},
        {"a copy of the file's table", copy, "", 0},
        {"the file's own table", table_, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Poke<std::uint32_t>(object_, static_cast<std::uint32_t>(c.table));
        const THookList& hooks = Scan(DataPointersOnly());
        if (c.type.empty()) {
            EXPECT_EQ(hooks.Count(), 0u) << Describe(hooks);
            continue;
        }
        ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
        EXPECT_EQ(hooks.Items(0).Kind, hkPointer);
        EXPECT_EQ(hooks.Items(0).TypeText, c.type);
        EXPECT_EQ(hooks.Items(0).Level, c.level);
        EXPECT_EQ(hooks.Items(0).Address, object_);
        EXPECT_EQ(hooks.Items(0).Destination, c.table);
        EXPECT_EQ(hooks.Items(0).RestoreData, table_);
    }
    // With tracing too, the object moved onto the heap copy is one finding:
    // an object whose vtable pointer leads into no listed entry is not traced.
    Poke<std::uint32_t>(object_, static_cast<std::uint32_t>(heap));
    const THookList& hooks = Scan();
    ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
    EXPECT_EQ(hooks.Items(0).TypeText, "[.data] PTR - Unknown Region");
}

}  // namespace
}  // namespace corvalent
