// Inline patches and relocation differences in a real DLL's code, each
// written into the simulated target and checked field by field.
#include <functional>
#include <optional>

#include "disasm/length_decoder.h"
#include "engine/unhook.h"
#include "native/engine/engine_fixture.h"
#include "pe/code_ranges.h"
#include "pe/image_layout.h"
#include "support/pe_builder.h"
#include "support/wine_pe_files.h"

namespace corvalent {
namespace {

// Writes altered bytes into the code of a simulated 32-bit process, scans it with the engine and
// checks what each finding says: address, size, destination, text and undo data. SetUp loads
// kernel32 and user32 and fixes the addresses the tests share. A test then writes through Patch or
// Poke, collects findings with CodeFindings or Scan, and compares them. Tests of undoing also pass
// the findings to UnhookFinding and read the bytes back. Writes stay in the simulated process, so
// a test that loops over cases puts the clean bytes back between them.
class PatchScanTest : public testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The false asks for a 32-bit process. The encodings written below depend on it, with
        // their 4-byte absolute operands and jump slots.
        LoadProcess(false, {"kernel32.dll", "user32.dll"});
        kernel32_ = &ModuleNamed("kernel32.dll");
        tick_ = Export("kernel32.dll", "GetTickCount");
        // mov edi, edi / push ebp / mov ebp, esp / mov eax, [7FFE0320h] / pop ebp / ret
        ASSERT_EQ(sim_->Read<std::uint8_t>(tick_), 0x8B);
        // mov edi, edi takes two bytes, push ebp one and mov ebp, esp two, so the A1 opcode of the
        // load sits at offset 5. Tests below overwrite offsets 2 and 9 and count on these
        // instruction boundaries. A kernel32 with another prologue fails here, before any test
        // body runs.
        ASSERT_EQ(sim_->Read<std::uint8_t>(tick_ + 5), 0xA1);
        target_ = Export("user32.dll", "GetDesktopWindow");
        // A private page for the slots and relay stubs hook libraries allocate.
        stubs_ = kernel32_->Base - 0x100000;
        // The page must belong to no module: the relay test needs a jump into it to be followed
        // further, not taken as the final destination.
        sim_->AddRegion({.base = stubs_, .size = 0x1000, .protect = memory::kExecuteReadWrite});
        // FF 25 jumps name this dword, and the payload address is read from it. The relay test
        // writes its stubs from offset 0x100 on so that the slot stays intact.
        Poke<std::uint32_t>(stubs_, static_cast<std::uint32_t>(target_));  // a jump slot
    }

    // Only the first switch is on, so import, vtable or pointer differences cannot add to the
    // finding counts that the tests assert.
    static ScanSwitches PatchesOnly() { return {true, false, false, false, false, false}; }

    // Runs a new scan at each call. The returned pointers are borrowed from the scan's hook list,
    // which keeps ownership, so finish reading one result before asking for the next.
    std::vector<const THook*> CodeFindings() {
        const THookList& hooks = Scan(PatchesOnly());
        std::vector<const THook*> found;
        for (const auto& hook : hooks) found.push_back(hook.get());
        return found;
    }

    // The relocated slots of kernel32's code ranges, by the file's own relocation table.
    std::vector<pe::TReloc> CodeSlots() {
        // Starts from the file, not from the target's memory, so patches already written to the
        // process cannot change which slots are found.
        const auto file = *system_.ReadWholeFile(kernel32_->Path);
        auto image = *pe::LayOutAsImage(pe::ByteView(file));
        const auto headers = *pe::PeImage::Parse(pe::ByteView(image), pe::Layout::Image);
        pe::TRelocList relocations;
        // Called for the list it fills. Passing the module's actual base makes each entry's
        // Address usable directly in the target, next to its Rva.
        pe::RelocateCleanImage(pe::MutableByteView(image), headers, kernel32_->Base, relocations);
        const auto directories = pe::BuildDirectoryList(headers);
        std::vector<pe::TReloc> slots;
        for (const pe::SectionHeader& section : headers.Sections()) {
            // Writable code sections are passed over, so the slots returned come from code that is
            // not meant to change at run time.
            if (!(section.Characteristics & pe::kSectionCode) || (section.Characteristics & pe::kSectionWrite)) continue;
            // A slot is kept only with at least 8 bytes of its range before it and 4 after its own
            // 4 bytes. For a range at 0x1000 of length 0x20 that means RVAs 0x1008 to 0x1018. A
            // test can therefore change the 4 bytes behind the field and still be inside compared
            // code.
            for (const pe::CodeRange& range : pe::SplitSection(section.VirtualAddress, section.SizeOfRawData, directories,
                                                               headers.SizeOfImage()))
                for (const pe::TReloc& reloc : relocations.All())
                    if (reloc.Rva >= range.start + 8 && reloc.Rva + 8 <= range.start + range.length) slots.push_back(reloc);
        }
        return slots;
    }

    // Capstone's own number form: lower-case hexadecimal.
    static std::string Lower(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    // The displacement counts from the end of the 5-byte E8 or E9 instruction. Unsigned
    // subtraction wraps, so backward jumps work too: from 0x2000 to 0x1000 gives 0x1000 - 0x2005,
    // stored as 0xFFFFEFFB.
    std::uint32_t Rel32(std::uint64_t from, std::uint64_t to) { return static_cast<std::uint32_t>(to - (from + 5)); }

    TModule* kernel32_ = nullptr;
    // Address of GetTickCount in the target, the usual place for a patch.
    std::uint64_t tick_ = 0;
    std::uint64_t stubs_ = 0;
    // Address of GetDesktopWindow in user32, the payload in another module that detours and
    // changed pointers lead to.
    std::uint64_t target_ = 0;
};

TEST_F(PatchScanTest, InlineHooksAreClassifiedByTheirInstructions) {
    struct Case {
        std::string name;
        std::function<std::vector<std::uint8_t>()> bytes;  // written at GetTickCount
        // The expected Size covers the whole recognised form, including bytes that may equal the
        // clean ones.
        std::size_t size;
        std::function<std::uint64_t()> destination;
        std::string type;
        std::string newText;
        std::string origText;
    };
    // newText holds just the first instruction of a form, so push/ret is shown as its push and
    // mov/jmp as its mov, while size counts the whole form. A 5-byte jmp followed by two changed
    // bytes gives 5 + 2 = 7 and the "+ MORE" text. A call is named Relative where a jmp to the
    // same address is a Detour. The int3 and nop cases lead nowhere and expect destination 0.
    const std::vector<Case> cases = {
        {"jmp detour", [&] { auto b = Le32(Rel32(tick_, target_)); b.insert(b.begin(), 0xE9); return b; }, 5,
         [&] { return target_; }, "Inline - Detour [5 Bytes]", Lower(Format("jmp 0x%x", target_)), "mov edi, edi"},
        {"jmp detour with more", [&] { auto b = Le32(Rel32(tick_, target_)); b.insert(b.begin(), 0xE9); b.push_back(0x90); b.push_back(0x90); return b; },
         7, [&] { return target_; }, "Inline - Detour + MORE [7 Bytes]", Lower(Format("jmp 0x%x", target_)), "mov edi, edi"},
        {"push ret", [&] { auto b = Le32(static_cast<std::uint32_t>(target_)); b.insert(b.begin(), 0x68); b.push_back(0xC3); return b; },
         6, [&] { return target_; }, "Inline - PushRet [6 Bytes]", Lower(Format("push 0x%x", target_)), "mov edi, edi"},
        {"int3", [] { return std::vector<std::uint8_t>{0xCC}; }, 1, [] { return 0u; }, "Inline - INT 3 ", "int3",
         "mov edi, edi"},
        {"nop custom patch", [] { return std::vector<std::uint8_t>{0x90, 0x90}; }, 2, [] { return 0u; },
         "Custom Patch [2 Bytes]", "nop", "mov edi, edi"},
        {"call into a module", [&] { auto b = Le32(Rel32(tick_, target_)); b.insert(b.begin(), 0xE8); return b; }, 5,
         [&] { return target_; }, "Inline - Relative [5 Bytes]", Lower(Format("call 0x%x", target_)), "mov edi, edi"},
        {"jmp through a slot", [&] { auto b = Le32(static_cast<std::uint32_t>(stubs_)); b.insert(b.begin(), {0xFF, 0x25}); return b; },
         6, [&] { return target_; }, "Inline - Detour [6 Bytes]", Lower(Format("jmp dword ptr [0x%x]", stubs_)), "mov edi, edi"},
        {"mov eax, jmp eax", [&] { auto b = Le32(static_cast<std::uint32_t>(target_)); b.insert(b.begin(), 0xB8); b.push_back(0xFF); b.push_back(0xE0); return b; },
         7, [&] { return target_; }, "Inline - Detour [7 Bytes]", Lower(Format("mov eax, 0x%x", target_)), "mov edi, edi"},
    };
    // Read once, before the first case writes anything. Sixteen bytes cover the longest form in
    // the table, which has 7.
    const auto original = [&] {
        std::vector<std::uint8_t> bytes(16);
        sim_->ReadBytes(tick_, bytes);
        return bytes;
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The forms differ in length from 1 to 7 bytes. Without this rewrite the tail of a longer
        // patch would stay behind a shorter one and be counted with it.
        Patch(tick_, original);
        const auto bytes = c.bytes();
        Patch(tick_, bytes);
        const auto findings = CodeFindings();
        ASSERT_EQ(findings.size(), 1u) << Describe(*process_.Hooks);
        const THook& hook = *findings[0];
        EXPECT_EQ(hook.Kind, hkPatch);
        EXPECT_EQ(hook.Module, kernel32_);
        EXPECT_EQ(hook.Process, &process_);
        EXPECT_EQ(hook.Address, tick_);
        EXPECT_EQ(hook.Rva, tick_ - kernel32_->Base);
        EXPECT_EQ(hook.Size, c.size);
        EXPECT_EQ(hook.Destination, c.destination());
        EXPECT_EQ(hook.TypeText, c.type);
        EXPECT_EQ(hook.NewText, c.newText);
        EXPECT_EQ(hook.OrigText, c.origText);
        // The clean first byte is 8B and no form starts with it, so in each case the difference,
        // and with it the undo, begins at the function's first byte.
        EXPECT_EQ(hook.RestoreAddress, tick_);
        EXPECT_EQ(hook.RestoreSize, hook.RestoreBytes.size());
        // The length of the undo is left to the engine here. What is checked is that the bytes are
        // the clean ones for whatever length it reports.
        EXPECT_EQ(hook.RestoreBytes, std::vector<std::uint8_t>(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(hook.RestoreSize)));
    }
}

// A detour into a stub outside every module is followed to the payload, through
// each of the stub forms 32-bit hook libraries write.
TEST_F(PatchScanTest, RelayStubsAreFollowedToThePayload) {
    const std::uint64_t stub = stubs_ + 0x100;
    const auto jumpTo = [this](std::uint64_t from, std::uint64_t to) {
        auto b = Le32(Rel32(from, to));
        b.insert(b.begin(), 0xE9);
        return b;
    };
    // Puts a 4-byte little-endian operand between an opcode and a tail: {0x68}, value, {0xC3}
    // becomes the 6-byte push imm32 / ret.
    const auto withOpcode = [](std::vector<std::uint8_t> prefix, std::uint64_t value, std::vector<std::uint8_t> suffix) {
        auto b = Le32(static_cast<std::uint32_t>(value));
        b.insert(b.begin(), prefix.begin(), prefix.end());
        b.insert(b.end(), suffix.begin(), suffix.end());
        return b;
    };
    const struct {
        std::string name;
        std::vector<std::uint8_t> stubBytes;
    } cases[] = {
        {"push/ret", withOpcode({0x68}, target_, {0xC3})},
        {"jmp [slot]", withOpcode({0xFF, 0x25}, stubs_, {})},
        {"mov ecx, jmp ecx", withOpcode({0xB9}, target_, {0xFF, 0xE1})},
        {"another jmp", jumpTo(stub, target_)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stub is not cleared between cases. The 7-byte mov/jmp form leaves two old bytes
        // behind the 5-byte jmp that follows it, but they lie after an unconditional jump and must
        // not matter.
        Patch(stub, c.stubBytes);
        Patch(tick_, jumpTo(tick_, stub));
        const auto findings = CodeFindings();
        ASSERT_EQ(findings.size(), 1u) << Describe(*process_.Hooks);
        // Type and size describe the jmp at GetTickCount, whatever form the stub has.
        EXPECT_EQ(findings[0]->TypeText, "Inline - Detour [5 Bytes]");
        EXPECT_EQ(findings[0]->Destination, target_);
        // Relays lists only the stops on the way. The final address is in Destination and not
        // repeated here.
        EXPECT_EQ(findings[0]->Relays, std::vector<std::uint64_t>{stub});
        EXPECT_EQ(findings[0]->InfoText, Format("relay 0x%x -> 0x%x", stub, target_));
    }
}

// Where a detour leads is read from the target, which may have guarded the
// page: the page is asked first and never read, so its guard stays armed;
// the detour is still reported, with what could be told of where it leads.
TEST_F(PatchScanTest, AGuardedSlotOrRelayStubIsNeverRead) {
    const std::uint64_t stub = stubs_ + 0x100;
    auto jump = Le32(Rel32(tick_, stub));
    jump.insert(jump.begin(), 0xE9);
    Patch(stub, {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00});
    Poke<std::uint32_t>(stub + 2, static_cast<std::uint32_t>(stubs_));  // jmp [slot]
    auto throughSlot = Le32(static_cast<std::uint32_t>(stubs_));
    throughSlot.insert(throughSlot.begin(), {0xFF, 0x25});
    const struct {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string type;
        std::uint64_t destination;  // as far as it is known
    } cases[] = {
        {"the detour's slot", throughSlot, "Inline - Detour [6 Bytes]", 0},
        {"a relay stub", jump, "Inline - Detour [5 Bytes]", stub},
    };
    sim_->RegionAt(stubs_)->protect = memory::kExecuteReadWrite | memory::kGuard;
    std::vector<std::uint8_t> original(8);
    sim_->ReadBytes(tick_, original);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Patch(tick_, original);
        Patch(tick_, c.bytes);
        const auto findings = CodeFindings();
        ASSERT_EQ(findings.size(), 1u) << Describe(*process_.Hooks);
        EXPECT_EQ(findings[0]->TypeText, c.type);
        EXPECT_EQ(findings[0]->Destination, c.destination);
        EXPECT_TRUE(findings[0]->Relays.empty());
        EXPECT_EQ(sim_->guardsConsumed, 0);
        EXPECT_EQ(sim_->RegionAt(stubs_)->protect, memory::kExecuteReadWrite | memory::kGuard);
    }
}

TEST_F(PatchScanTest, ImagesOfMoreThan96SectionsAreCompared) {
    // 99 data sections, then the code (loaders map up to 65,535 sections).
    testing::PeBuilder builder(false);
    // A section header takes 40 bytes, so 100 of them need 4,000. Together with the DOS and PE
    // headers in front they no longer fit in one 0x1000 page.
    builder.ReserveHeaders(0x2000);
    for (int i = 0; i < 99; ++i) builder.AddSection(".d" + std::to_string(i), {1, 2, 3, 4}, 0x40000040);
    const std::uint32_t text = builder.AddSection(".text", std::vector<std::uint8_t>(0x100, 0x90), 0x60000020);
    const std::uint64_t base = loader_->LoadFile("C:\\apps\\sections.dll", builder.Build());
    ASSERT_NE(base, 0u);
    // The DLL was loaded after SetUp read the module list, so the list must be read again before a
    // scan can cover it.
    RefreshModules();
    Poke<std::uint8_t>(base + text + 0x10, 0xCC);
    const auto findings = CodeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0]->Address, base + text + 0x10);
    EXPECT_EQ(findings[0]->TypeText, "Inline - INT 3 ");
}

// A clean view that stays read-only cannot be relocated: the module is left
// uncompared with a line saying so, the others are scanned.
TEST_F(PatchScanTest, ReadOnlyCleanImageIsSkippedWithALogLine) {
    // Gives kernel32 a difference that would be reported if it were compared. Without it the empty
    // result below would prove nothing.
    Patch(tick_, {0xCC});
    system_.readOnlyCleanImages.insert(UpperAscii(kernel32_->Path));
    EXPECT_TRUE(CodeFindings().empty()) << Describe(*process_.Hooks);
    EXPECT_TRUE(Logged(Format("[01:02:03] The clean image of %s cannot be made writable: it is not compared", kernel32_->Path)));
    // user32 got its clean image in the same scan, which shows that one unusable module does not
    // end the work on the others.
    EXPECT_NE(ModuleNamed("user32.dll").CleanImage, nullptr);
}

TEST_F(PatchScanTest, RunsAreNotMergedAndTheContextDecidesTheForm) {
    // Two differing bytes with one equal byte between them: two findings.
    Patch(tick_, {0x90});
    Patch(tick_ + 2, {0x90});
    // The 90 at offset 0 is a complete instruction, so the change at offset 2 lies outside it and
    // is not drawn into the same finding. Two runs inside one instruction are joined instead, as
    // the detour undo test shows.
    auto findings = CodeFindings();
    ASSERT_EQ(findings.size(), 2u) << Describe(*process_.Hooks);
    EXPECT_EQ(findings[0]->RestoreAddress, tick_);
    EXPECT_EQ(findings[1]->RestoreAddress, tick_ + 2);

    // A changed byte makes the copy decode other instruction starts than the
    // clean image: a later run in that context is shown as bytes.
    Patch(tick_, {0x8B, 0xFF, 0x55});  // restore
    Patch(tick_ + 2, {0xB8});          // push ebp -> mov eax, imm32 swallowing four bytes
    Patch(tick_ + 9, {0x7E});          // inside the clean "mov eax, [7FFE0320h]"
    // The B8 at offset 2 takes offsets 3 to 6 as its immediate, so decoding goes on at 7, in the
    // middle of the clean load that spans 5 to 9. There 03 FE forms a 2-byte add, and the next
    // instruction starts at 9 as 7E 5D. That is why the text shows two bytes although only the
    // first of them differs.
    findings = CodeFindings();
    ASSERT_EQ(findings.size(), 2u) << Describe(*process_.Hooks);
    const THook& shifted = *findings[1];
    EXPECT_EQ(shifted.TypeText, "Custom Patch [1 Bytes]");
    EXPECT_EQ(shifted.OrigText, "7F 5D ");
    EXPECT_EQ(shifted.NewText, "7E 5D ");
}

// A detour whose displacement happens to keep an original byte changes its
// instruction in two runs: one finding, whose undo restores both.
TEST_F(PatchScanTest, UndoingADetourRestoresEveryRunInsideItsInstruction) {
    std::vector<std::uint8_t> original(5);
    sim_->ReadBytes(tick_, original);
    // The 55 at offset 2 is the byte that the detour below keeps. With another value there the
    // patch would be one unbroken run and the test would miss its case.
    ASSERT_EQ(original[2], 0x55);
    // The clean bytes are 8B FF 55 8B EC, so offsets 0-1 and 3-4 differ and offset 2 does not. The
    // finding must still cover all 5 bytes, or its undo would leave half of the jmp in place.
    Patch(tick_, {0xE9, 0x00, 0x55, 0x10, 0x00});
    const THookList& hooks = Scan(PatchesOnly());
    ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
    EXPECT_EQ(hooks.Items(0).RestoreAddress, tick_);
    EXPECT_EQ(hooks.Items(0).RestoreSize, 5u);
    ASSERT_TRUE(UnhookFinding(hooks.Items(0), system_));
    std::vector<std::uint8_t> now(5);
    sim_->ReadBytes(tick_, now);
    EXPECT_EQ(now, original);
    EXPECT_EQ(Scan(PatchesOnly()).Count(), 0u) << Describe(*process_.Hooks);
}

TEST_F(PatchScanTest, ChangedRelativeCallTargetIsRelative) {
    // The first E8 of kernel32's code after GetTickCount, with its target moved.
    std::uint64_t call = 0;
    // Steps from instruction to instruction, starting at a known boundary. A plain search for the
    // byte E8 could stop inside another instruction's operand.
    for (std::uint64_t at = tick_; at < tick_ + 0x4000 && call == 0;) {
        // Fifteen bytes is the longest an x86 instruction can be, so one read is enough for any
        // decode.
        std::uint8_t bytes[15] = {};
        sim_->ReadBytes(at, bytes);
        disasm::DecodedInstruction instruction;
        const std::uint32_t length = disasm::Decode(bytes, disasm::CodeMode::x86_32, instruction);
        if (instruction.opcode == 0xE8 && length == 5) call = at;
        // A length of 0 means nothing was decoded. Moving on by one byte keeps the loop from
        // standing still.
        at += length != 0 ? length : 1;
    }
    ASSERT_NE(call, 0u);
    // Only the displacement is written. The opcode stays equal to the clean image, so the
    // difference starts inside the instruction, yet Address and Size must describe the whole call.
    Patch(call + 1, Le32(Rel32(call, target_)));
    const auto findings = CodeFindings();
    ASSERT_EQ(findings.size(), 1u) << Describe(*process_.Hooks);
    EXPECT_EQ(findings[0]->Address, call);
    EXPECT_EQ(findings[0]->Size, 5u);
    EXPECT_EQ(findings[0]->Destination, target_);
    EXPECT_EQ(findings[0]->TypeText, "Inline - Relative [5 Bytes]");
    // Low bytes of the new displacement may happen to equal the old ones, so the first byte to
    // restore is at call + 1 or later.
    EXPECT_GE(findings[0]->RestoreAddress, call + 1);
}

TEST_F(PatchScanTest, RelocatedSlotsAreJudgedByWhereTheyNowLead) {
    const auto slots = CodeSlots();
    ASSERT_FALSE(slots.empty());
    const pe::TReloc slot = slots.front();
    // Read from the target before any write, so it is the value already relocated for kernel32's
    // actual base.
    const std::uint32_t clean = sim_->Read<std::uint32_t>(slot.Address);
    struct Case {
        std::string name;
        std::uint32_t value;
        // Whether the change is expected as a relocation finding or as an ordinary patch.
        bool relocation;
        // Left empty where the text is not checked.
        std::string type;
    };
    // One past the module's last byte. The table expects this address to count as Local still,
    // which pins the upper bound as inclusive.
    const auto end = static_cast<std::uint32_t>(kernel32_->Base + kernel32_->Size);
    // XOR with FF in one byte changes that byte for certain and leaves the other three. A change
    // in the second or third byte alone must still be a relocation finding; one in the highest
    // byte alone must be a patch.
    const std::vector<Case> cases = {
        {"into another module", static_cast<std::uint32_t>(target_), true, "Relocation - Intermodular"},
        {"to the module's end", end, true, "Relocation - Local"},
        {"second byte only", clean ^ 0x0000FF00u, true, ""},
        {"third byte only", clean ^ 0x00FF0000u, true, ""},
        {"last byte only", clean ^ 0xFF000000u, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Poke<std::uint32_t>(slot.Address, clean);
        Poke<std::uint32_t>(slot.Address, c.value);
        const auto findings = CodeFindings();
        ASSERT_EQ(findings.size(), 1u) << Describe(*process_.Hooks);
        const THook& hook = *findings[0];
        if (!c.relocation) {
            EXPECT_EQ(hook.Kind, hkPatch);
            continue;
        }
        EXPECT_EQ(hook.Kind, hkRelocation);
        EXPECT_EQ(hook.Rva, slot.Rva);
        EXPECT_EQ(hook.Address, slot.Address);
        // The finding spans the whole 4-byte field even when a single byte of it differs.
        EXPECT_EQ(hook.Size, 4u);
        EXPECT_EQ(hook.OldValue, clean);
        EXPECT_EQ(hook.NewValue, c.value);
        // The address the slot now holds is reported in NewValue, and Destination stays 0.
        EXPECT_EQ(hook.Destination, 0u);
        EXPECT_TRUE(hook.OrigText.empty());
        if (!c.type.empty()) {
            EXPECT_EQ(hook.TypeText, c.type);
        }
    }
}

// A detour written over an instruction with a relocated absolute operand
// (push offset, mov eax, [abs32]) changes that slot too: it is part of the
// patch, not a data pointer of its own.
TEST_F(PatchScanTest, ARelocatedOperandInsideADetourIsPartOfIt) {
    std::optional<pe::TReloc> operand;
    for (const pe::TReloc& slot : CodeSlots()) {
        const std::uint8_t opcode = sim_->Read<std::uint8_t>(slot.Address - 1);
        if (opcode == 0x68 || opcode == 0xA1 || (opcode >= 0xB8 && opcode <= 0xBF)) operand = slot;
        if (operand) break;
    }
    ASSERT_TRUE(operand.has_value());
    const std::uint64_t site = operand->Address - 1;
    auto jump = Le32(Rel32(site, target_));
    jump.insert(jump.begin(), 0xE9);
    Patch(site, jump);
    const THookList& hooks = Scan();
    ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
    EXPECT_EQ(hooks.Items(0).Kind, hkPatch);
    EXPECT_EQ(hooks.Items(0).Address, site);
    EXPECT_EQ(hooks.Items(0).TypeText, "Inline - Detour [5 Bytes]");
    EXPECT_EQ(hooks.Items(0).Destination, target_);
}

// Runs of one relocated field, separated by bytes that happen to equal the
// clean ones or reaching past it, are undone whole by its finding.
TEST_F(PatchScanTest, UndoingARelocationRestoresEveryRunOfItsField) {
    const pe::TReloc slot = CodeSlots().front();
    // Four bytes of the field and four behind it. The margin kept by CodeSlots ensures that all
    // eight lie in the same code range.
    std::vector<std::uint8_t> original(8);
    sim_->ReadBytes(slot.Address, original);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> flips;  // XORed onto the field and the 4 bytes after it
    };
    // The first case leaves byte 1 equal and so makes two runs in one field. The second changes
    // offsets 1 to 4, one run that crosses the field's end at offset 4.
    const std::vector<Case> cases = {
        {"first and third byte", {0xFF, 0, 0xFF}},
        {"second byte and the byte after the field", {0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> patched = original;
        for (std::size_t i = 0; i < c.flips.size(); ++i) patched[i] ^= c.flips[i];
        Patch(slot.Address, patched);
        const THookList& hooks = Scan(PatchesOnly());
        // The number of findings is left open. The first must be the relocation, and undoing all
        // of them must restore the eight bytes.
        ASSERT_GE(hooks.Count(), 1u);
        EXPECT_EQ(hooks.Items(0).Kind, hkRelocation) << Describe(hooks);
        for (const auto& hook : hooks) EXPECT_TRUE(UnhookFinding(*hook, system_)) << hook->TypeText;
        std::vector<std::uint8_t> now(8);
        sim_->ReadBytes(slot.Address, now);
        EXPECT_EQ(now, original);
        EXPECT_EQ(Scan(PatchesOnly()).Count(), 0u) << Describe(*process_.Hooks);
        Patch(slot.Address, original);
    }
}

// Patches a fuzzer found undone only in part, written into version.dll's
// code at the RVA it chose, with the DLL where the fuzzer maps it.
class FuzzedPatchTest : public testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        sim_ = &system_.AddProcess(1234, "fuzz.exe");
        const std::string hostPath = testing::WinePeFile(false, "version.dll");
        system_.AddHostFile("C:\\WINDOWS\\system32\\version.dll", hostPath);
        // Mapped straight at 0x10000000, so the RVAs and relocated values match the addresses the
        // recorded patches were made for.
        ASSERT_NE(sim_->MapImage(0x10000000, testing::ReadHostFile(hostPath), "C:\\WINDOWS\\system32\\version.dll"), 0u);
        // The process record must carry the id given to AddProcess, since it describes that same
        // simulated process.
        process_.Pid = 1234;
        process_.Name = "fuzz.exe";
        RefreshModules();
    }
};

TEST_F(FuzzedPatchTest, UndoingEveryFindingRestoresThePatchedCode) {
    struct Case {
        std::string name;
        std::uint32_t rva;
        std::string hex;
    };
    const std::vector<Case> cases = {
        {"runs inside one relocated field", 0x1124, "0100b700d300b700b7000000d3d3d3240100b700d3"},
        {"a run after a relocated field, decoded from the field's start", 0x1000,
         "e6000000000262f17c481044b7b7b7b7b7b7000000b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7a7b7b7b7b7b7b7b7b7b7d900000041"
         "00000000b700d32401"},
    };
    const std::uint64_t base = ModuleNamed("version.dll").Base;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> patch;
        // Turns two hex digits at a time into one byte, so "e6" becomes 0xE6.
        for (std::size_t i = 0; i + 1 < c.hex.size(); i += 2)
            patch.push_back(static_cast<std::uint8_t>(std::stoul(c.hex.substr(i, 2), nullptr, 16)));
        std::vector<std::uint8_t> original(patch.size());
        sim_->ReadBytes(base + c.rva, original);
        Patch(base + c.rva, patch);
        const THookList& hooks = Scan({.Patches = true});
        // How many findings a patch yields is not fixed here. Each undo must succeed, and together
        // they must bring back every byte.
        for (const auto& hook : hooks) EXPECT_TRUE(UnhookFinding(*hook, system_)) << hook->TypeText;
        std::vector<std::uint8_t> now(patch.size());
        sim_->ReadBytes(base + c.rva, now);
        EXPECT_EQ(now, original);
        // Gives the next case clean code even when the comparison above has failed.
        Patch(base + c.rva, original);
    }
}

TEST_F(PatchScanTest, HugePatchesMarkTheModuleAndDropItsLaterPatches) {
    const std::uint64_t later = Export("kernel32.dll", "GetCurrentProcessId");
    // Keeps the second patch well clear of the filled bytes, which reach no further than 51 from
    // GetTickCount, so the two always form separate runs.
    ASSERT_GT(later, tick_ + 0x100);
    const auto fill = [&](std::uint64_t at, std::size_t count) {
        std::vector<std::uint8_t> bytes(count);
        sim_->ReadBytes(at, bytes);
        // A complemented byte never equals the clean one, so the run has exactly the requested
        // length without gaps.
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(~byte);
        Patch(at, bytes);
    };
    fill(tick_, 50);  // not huge: 50 is the limit
    Patch(later, {0xCC});
    auto findings = CodeFindings();
    EXPECT_FALSE(kernel32_->HugePatch);
    EXPECT_EQ(findings.size(), 2u) << Describe(*process_.Hooks);

    // The run grows to 51 bytes: its module's patches give way to one finding
    // that says how much differs, and the scan says what it did not compare.
    fill(tick_ + 50, 1);
    findings = CodeFindings();
    EXPECT_TRUE(kernel32_->HugePatch);
    ASSERT_EQ(findings.size(), 1u) << Describe(*process_.Hooks);
    EXPECT_EQ(findings[0]->Kind, hkHugePatch);
    EXPECT_EQ(findings[0]->Module, kernel32_);
    // 51 bytes at GetTickCount plus the one int3 at GetCurrentProcessId make 52 in 2 runs. The
    // total covers the whole module, not just the run that passed the limit.
    EXPECT_EQ(findings[0]->TypeText, "Huge Patch [52 Bytes in 2 Runs]");
    ASSERT_EQ(process_.Coverage.Count(), 1u);
    EXPECT_EQ(process_.Coverage.Items(0).Module, kernel32_);
    EXPECT_EQ(process_.Coverage.Items(0).Reason, grHugePatch);

    // Off, the limit does nothing; a negative limit never marks a module.
    kernel32_->HugePatch = false;
    DiscardMod = false;
    // Both patches are still in the target, so with the limit off they are listed separately
    // again.
    EXPECT_EQ(CodeFindings().size(), 2u);
    DiscardMod = true;
    PatchVal = -1;
    EXPECT_EQ(CodeFindings().size(), 2u);
    EXPECT_FALSE(kernel32_->HugePatch);
}

TEST_F(PatchScanTest, OnlyVTablesRequestedStillComparesCode) {
    Patch(tick_, {0xCC});
    // The first switch, Patches, is off here and the int3 must be reported all the same.
    const THookList& hooks = Scan({false, false, false, true, false, false});
    ASSERT_EQ(OfKind(hooks, hkPatch).size(), 1u) << Describe(hooks);
}

}  // namespace
}  // namespace corvalent
