// 64-bit targets: the absolute-jump forms of hook libraries with their relay
// chains, 8-byte slots of imports, vtables and data pointers.
#include "discovery/vtables.h"
#include "engine/unhook.h"
#include "native/engine/engine_fixture.h"
#include "pe/delay_imports.h"
#include "pe/import_table.h"

namespace corvalent {
namespace {

// Scans a simulated 64-bit process after changing its code or its pointer slots, and checks that
// findings carry full 8-byte addresses and can be undone. SetUp loads kernel32, user32 and a
// fixture DLL, binds the imports and then reads the module list. The byte builders assemble jump
// forms, which tests write at GetTickCount or into a private relay page. Other tests overwrite a
// vtable entry, a data pointer or an import slot and compare the finding with the value that was
// there before.
class Scan64Test : public testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        LoadProcess(true, {"kernel32.dll", "user32.dll"});
        const auto file = testing::ReadHostFile(std::string(CORVALENT_PE_FIXTURE_DIR) + "/scan_fixture64.dll");
        ASSERT_FALSE(file.empty());
        fixtureBase_ = loader_->LoadFile("C:\\apps\\scan_fixture64.dll", file);
        // Has to follow the loading of the fixture, whose import slots only then hold export
        // addresses. The import test relies on finding GetTickCount's address in its slot.
        loader_->BindAll();
        RefreshModules();
        fixture_ = &ModuleNamed("scan_fixture64.dll");
        kernel32_ = &ModuleNamed("kernel32.dll");
        tick_ = Export("kernel32.dll", "GetTickCount");
        payload_ = Export("user32.dll", "GetDesktopWindow");
        // A private page near the module for relay stubs, as hook libraries allocate them.
        relays_ = kernel32_->Base - 0x100000;
        sim_->AddRegion({.base = relays_, .size = 0x1000, .protect = memory::kExecuteReadWrite});
    }

    // Lowest byte first: 0x1122334455667788 becomes 88 77 66 55 44 33 22 11.
    static std::vector<std::uint8_t> Le64(std::uint64_t value) {
        std::vector<std::uint8_t> bytes(8);
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        return bytes;
    }
    static std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    // With displacement 0 the jump reads its target from the 8 bytes directly behind the 6-byte
    // instruction, so the whole form takes 14 bytes.
    static std::vector<std::uint8_t> JumpThroughRip(std::uint64_t to) { return Concat({0xFF, 0x25, 0, 0, 0, 0}, Le64(to)); }
    // The displacement keeps only 32 bits, so both addresses must lie within 2 GB of each other.
    static std::vector<std::uint8_t> Jump32(std::uint64_t from, std::uint64_t to) {
        return Concat({0xE9}, Le32(static_cast<std::uint32_t>(to - (from + 5))));
    }

    const THookList& ScanPatches() { return Scan({true, false, false, false, false, false}); }

    std::uint64_t fixtureBase_ = 0;
    TModule* fixture_ = nullptr;
    TModule* kernel32_ = nullptr;
    std::uint64_t tick_ = 0;
    std::uint64_t payload_ = 0;
    std::uint64_t relays_ = 0;
};

TEST_F(Scan64Test, AbsoluteDetourFormsLeadToTheirPayload) {
    // Sixteen bytes cover the longest form, which has 14, so writing them back removes any earlier
    // case completely.
    std::vector<std::uint8_t> original(16);
    sim_->ReadBytes(tick_, original);
    // No push takes a 64-bit immediate. The push/ret form pushes the low half, which fills an
    // 8-byte stack slot, then writes the high half at [rsp+4] before ret uses it: 5 + 8 + 1 = 14
    // bytes.
    const std::uint32_t low = static_cast<std::uint32_t>(payload_);
    const std::uint32_t high = static_cast<std::uint32_t>(payload_ >> 32);
    // size counts the embedded address as part of the form, and also the final jmp or ret that
    // uses the loaded register.
    const struct {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::size_t size;
        std::string type;
    } cases[] = {
        {"jmp [rip+0]", JumpThroughRip(payload_), 14, "Inline - Detour [14 Bytes]"},
        {"mov rax, jmp rax", Concat(Concat({0x48, 0xB8}, Le64(payload_)), {0xFF, 0xE0}), 12, "Inline - Detour [12 Bytes]"},
        {"mov r10, jmp r10", Concat(Concat({0x49, 0xBA}, Le64(payload_)), {0x41, 0xFF, 0xE2}), 13, "Inline - Detour [13 Bytes]"},
        {"push, mov, ret", Concat(Concat(Concat({0x68}, Le32(low)), Concat({0xC7, 0x44, 0x24, 0x04}, Le32(high))), {0xC3}), 14,
         "Inline - PushRet [14 Bytes]"},
        {"mov rax, push rax, ret", Concat(Concat({0x48, 0xB8}, Le64(payload_)), {0x50, 0xC3}), 12, "Inline - Detour [12 Bytes]"},
        {"jmp [rip+disp] to a slot", Concat({0xFF, 0x25}, Le32(static_cast<std::uint32_t>(relays_ + 0x800 - (tick_ + 6)))), 6,
         "Inline - Detour [6 Bytes]"},
    };
    // Target of the last case. Its displacement counts from tick_ + 6, the end of the 6-byte jump,
    // and the address in the slot is not part of the patch's size.
    Patch(relays_ + 0x800, Le64(payload_));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Patch(tick_, original);
        Patch(tick_, c.bytes);
        const THookList& hooks = ScanPatches();
        ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
        const THook& hook = hooks.Items(0);
        EXPECT_EQ(hook.Kind, hkPatch);
        EXPECT_EQ(hook.Address, tick_);
        EXPECT_EQ(hook.Size, c.size);
        EXPECT_EQ(hook.Destination, payload_);
        EXPECT_EQ(hook.TypeText, c.type);
        // A target taken from a register, the stack or a slot is reached directly, so no relay is
        // reported.
        EXPECT_TRUE(hook.InfoText.empty()) << hook.InfoText;
        // Undoing restores the whole form, also bytes that happened to equal the clean ones.
        const auto skipped = static_cast<std::ptrdiff_t>(hook.RestoreAddress - tick_);  // leading bytes that still match
        // A form's first byte can equal the clean one, for instance when both start with the same
        // REX prefix. The undo may then begin one byte later, but not further in.
        EXPECT_LE(skipped, 1);
        EXPECT_EQ(hook.RestoreBytes, std::vector<std::uint8_t>(original.begin() + skipped, original.begin() + static_cast<std::ptrdiff_t>(c.size)));
    }
}

TEST_F(Scan64Test, RelayChainsAreFollowedToThePayload) {
    // E9 into a relay that jumps through [rip+0]: the MinHook shape.
    Patch(relays_, JumpThroughRip(payload_));
    Patch(tick_, Jump32(tick_, relays_));
    // The type and its 5 bytes describe the E9 at GetTickCount, while Destination is the address
    // the relay jumps to.
    const THookList& hooks = ScanPatches();
    ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
    EXPECT_EQ(hooks.Items(0).TypeText, "Inline - Detour [5 Bytes]");
    EXPECT_EQ(hooks.Items(0).Destination, payload_);
    EXPECT_EQ(hooks.Items(0).InfoText, Format("relay 0x%x -> 0x%x", relays_, payload_));

    // Two relays, the first a rel32 jump.
    Patch(relays_ + 0x100, Jump32(relays_ + 0x100, relays_));
    Patch(tick_, Jump32(tick_, relays_ + 0x100));
    // The path is now GetTickCount, relays_ + 0x100, relays_, payload. The info text must name
    // both relays in the order they are passed.
    const THookList& chained = ScanPatches();
    ASSERT_EQ(chained.Count(), 1u) << Describe(chained);
    EXPECT_EQ(chained.Items(0).Destination, payload_);
    EXPECT_EQ(chained.Items(0).InfoText, Format("relay 0x%x -> relay 0x%x -> 0x%x", relays_ + 0x100, relays_, payload_));

    // A jump straight to code is no relay.
    Patch(tick_, Jump32(tick_, payload_));
    // The old relays are still in memory, but nothing leads to them now, so they must not show up
    // in the text.
    const THookList& direct = ScanPatches();
    ASSERT_EQ(direct.Count(), 1u) << Describe(direct);
    EXPECT_EQ(direct.Items(0).Destination, payload_);
    EXPECT_TRUE(direct.Items(0).InfoText.empty());
}

TEST_F(Scan64Test, VTablesAndDataPointersUseEightByteSlots) {
    // A scan before any change must find nothing, otherwise the count of pointer findings below
    // would include differences the test did not make.
    const THookList& clean = Scan();
    EXPECT_EQ(clean.Count(), 0u) << Describe(clean);
    ASSERT_NE(fixture_->VTables, nullptr);
    ASSERT_EQ(fixture_->VTables->Count(), 2u);  // g_square and g_spare
    const std::uint64_t object = Export("scan_fixture64.dll", "g_square");
    ASSERT_NE(fixture_->VTables->FindByInstance(object), nullptr);
    const TVtable& table = *fixture_->VTables->FindByInstance(object);
    const std::uint64_t vtable = sim_->Read<std::uint64_t>(object);
    EXPECT_EQ(table.BaseAddress, vtable);
    ASSERT_EQ(table.Methods.size(), 3u);
    // Three methods of 8 bytes each make 24.
    EXPECT_EQ(table.Size, 24u);

    // Offset 16 is the third entry, 2 * 8, and the last one in the table.
    const std::uint64_t original = sim_->Read<std::uint64_t>(vtable + 16);
    Poke<std::uint64_t>(vtable + 16, tick_);
    const std::uint64_t operations = Export("scan_fixture64.dll", "g_operations");
    const std::uint64_t operation = sim_->Read<std::uint64_t>(operations + 8);
    Poke<std::uint64_t>(operations + 8, payload_ + 1);  // into user32, past its exported entry
    const THookList& hooks = Scan();
    const auto pointers = OfKind(hooks, hkPointer);
    ASSERT_EQ(pointers.size(), 3u) << Describe(hooks);
    EXPECT_EQ(pointers[0]->TypeText, "VirtualMethod - Intermodular");
    EXPECT_EQ(pointers[0]->Address, vtable + 16);
    EXPECT_EQ(pointers[0]->InfoText, Format("VMethod[0x%.16x] ==> VMethod[0x%.16x] [kernel32.dll]", original, tick_));
    // Looked up by its address, because only the vtable finding's place at the front of the list
    // is relied on.
    const THook* data = nullptr;
    for (const THook* hook : pointers)
        if (hook->Address == operations + 8) data = hook;
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->TypeText, "[.data] PTR - Intermodular");
    // The undo value is the full 8-byte pointer read before the change.
    EXPECT_EQ(data->RestoreData, operation);
    EXPECT_EQ(data->InfoText, Format("0x%.16x -> 0x%.16x [user32.dll]", operation, payload_ + 1));
}

TEST_F(Scan64Test, ImportSlotsAreEightBytesAndRestoredWhole) {
    const auto file = *system_.ReadWholeFile(fixture_->Path);
    const auto image = *pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File);
    const auto imports = pe::ReadImports(image);
    ASSERT_FALSE(imports.empty());
    // The slot's RVA comes from the file and is added to the base at which the fixture was loaded.
    const std::uint64_t slot = fixtureBase_ + imports[0].functions[0].addressSlotRva;  // GetTickCount
    ASSERT_EQ(sim_->Read<std::uint64_t>(slot), tick_);
    Poke<std::uint64_t>(slot, payload_);
    // Only the second switch, for imports, is on.
    const THookList& hooks = Scan({false, true, false, false, false, false});
    ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
    const THook& hook = hooks.Items(0);
    EXPECT_EQ(hook.Size, 8u);
    // Address is the export the slot should lead to. The slot itself, which the undo writes to, is
    // in RestoreAddress.
    EXPECT_EQ(hook.Address, tick_);
    EXPECT_EQ(hook.Destination, payload_);
    EXPECT_EQ(hook.RestoreAddress, slot);
    EXPECT_TRUE(UnhookFinding(hook, system_));
    EXPECT_EQ(sim_->Read<std::uint64_t>(slot), tick_);
    EXPECT_EQ(Scan({false, true, false, false, false, false}).Count(), 0u);
}

// user32 is delay-loaded by the fixture: each slot holds its thunk until the
// first call, then the export's address; anything else is a redirection.
TEST_F(Scan64Test, DelayLoadSlotsHoldTheirThunkOrTheirExport) {
    const auto file = *system_.ReadWholeFile(fixture_->Path);
    const auto delayed = pe::ReadDelayImports(*pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File));
    ASSERT_EQ(delayed.size(), 1u);
    ASSERT_EQ(delayed[0].functions.size(), 2u);
    EXPECT_EQ(delayed[0].library, "user32.dll");
    EXPECT_EQ(delayed[0].functions[0].name, "GetDesktopWindow");
    const std::uint64_t slot = fixtureBase_ + delayed[0].functions[0].slotRva;
    const std::uint64_t thunk = sim_->Read<std::uint64_t>(slot);
    // Before the first call the slot points back into the fixture's own image, at its thunk.
    ASSERT_TRUE(fixture_->Contains(thunk));

    // Puts the second slot into the state after a first call while the first still holds its
    // thunk, so the scan below must accept both states at once.
    Poke<std::uint64_t>(fixtureBase_ + delayed[0].functions[1].slotRva, Export("user32.dll", "GetShellWindow"));  // resolved
    EXPECT_EQ(Scan().Count(), 0u) << Describe(*process_.Hooks);

    Poke<std::uint64_t>(slot, tick_);
    const THookList& hooks = Scan();
    ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
    const THook& hook = hooks.Items(0);
    EXPECT_EQ(hook.Kind, hkIAT);
    EXPECT_EQ(hook.Size, 8u);
    EXPECT_EQ(hook.Address, payload_);  // user32's GetDesktopWindow
    EXPECT_EQ(hook.Destination, tick_);
    EXPECT_EQ(hook.RestoreAddress, slot);
    // The slot held its thunk before the change, but with user32 loaded the undo writes the
    // export's address, so the slot ends up resolved.
    EXPECT_EQ(hook.RestoreData, payload_);
    EXPECT_EQ(hook.TypeText, "IAT - Intermodular");
    EXPECT_EQ(hook.ObjectText, "[1234]demo.exe!scan_fixture64.dll->DELAYIMPORTS(user32.dll)-> GetDesktopWindow");
    EXPECT_TRUE(UnhookFinding(hook, system_));
    EXPECT_EQ(sim_->Read<std::uint64_t>(slot), payload_);

    // With user32 not loaded, the thunk is the only clean value, and what is put back.
    Poke<std::uint64_t>(slot, tick_);
    TModule& user32 = ModuleNamed("user32.dll");
    // The module stays mapped. Only its path changes, so that the import's library name no longer
    // matches any loaded module.
    user32.Path = "C:\\gone\\other.dll";
    const THookList& unloaded = Scan({false, true, false, false, false, false});
    // GetShellWindow's address in the second slot was accepted while user32 could be found.
    // Without it there is no export to compare with, so that slot is reported too.
    ASSERT_EQ(unloaded.Count(), 2u) << Describe(unloaded);  // and the resolved slot
    EXPECT_EQ(unloaded.Items(0).Address, thunk);
    EXPECT_EQ(unloaded.Items(0).RestoreData, thunk);
}

}  // namespace
}  // namespace corvalent
