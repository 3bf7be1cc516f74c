// A WOW64 process seen from the 64-bit build: its program's 32-bit modules
// and the 64-bit layer beneath them are listed from both loader lists, each
// scanned by its own word size, and undone by it; its threads are walked by
// their 32-bit registers.
#include "cli/finding_record.h"
#include "discovery/mappings.h"
#include "engine/hardware_breakpoints.h"
#include "engine/thread_scan.h"
#include "engine/unhook.h"
#include "native/engine/call_stacks.h"
#include "native/engine/engine_fixture.h"
#include "pe/import_table.h"

namespace corvalent {
namespace {

constexpr std::uint64_t kRelays32 = 0x00900000;       // a private page for 32-bit relay stubs
constexpr std::uint64_t kStack32 = 0x00A00000;        // a 32-bit thread's stack
constexpr std::uint64_t kPayload64 = 0x7FF700000000;  // 64-bit code of the hooker's own

class Wow64ScanTest : public testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        LoadWow64Process({"kernel32.dll", "user32.dll"});
        const auto file = testing::ReadHostFile(std::string(CORVALENT_PE_FIXTURE_DIR) + "/scan_fixture32.dll");
        ASSERT_FALSE(file.empty());
        fixtureBase_ = wow64_->Program().LoadFile("C:\\apps\\scan_fixture32.dll", file);
        const auto image = pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File);
        iatSlot_ = fixtureBase_ + pe::ReadImports(*image).at(0).functions.at(0).addressSlotRva;  // GetTickCount
        const auto layer = testing::ReadHostFile(testing::WinePeFile(true, "wow64.dll"));
        const auto layerImage = pe::PeImage::Parse(pe::ByteView(layer), pe::Layout::File);
        layerSlotRva_ = pe::ReadImports(*layerImage).at(0).functions.at(0).addressSlotRva;  // from the 64-bit ntdll
        sim_->AddRegion({.base = kRelays32, .size = 0x1000, .protect = memory::kExecuteReadWrite});
        sim_->AddRegion({.base = kStack32, .size = 0x1000, .protect = memory::kReadWrite});
        sim_->AddRegion({.base = kPayload64, .size = 0x1000, .protect = memory::kExecuteReadWrite});
        FinishWow64Process();
    }

    std::uint64_t Export32(const std::string& module, const std::string& function) const {
        const std::uint64_t address = wow64_->Program().ExportAddress(module, function);
        EXPECT_NE(address, 0u) << module << "!" << function;
        return address;
    }
    std::uint64_t Export64(const std::string& function) const {
        const std::uint64_t address = wow64_->SystemLayer().ExportAddress("ntdll.dll", function);
        EXPECT_NE(address, 0u) << "ntdll.dll!" << function;
        return address;
    }
    static std::vector<std::uint8_t> Jump32(std::uint64_t from, std::uint64_t to) {
        std::vector<std::uint8_t> bytes = {0xE9};
        const auto rel = Le32(static_cast<std::uint32_t>(to - (from + 5)));
        bytes.insert(bytes.end(), rel.begin(), rel.end());
        return bytes;
    }
    // jmp [rip+0] and the 8-byte destination behind it.
    static std::vector<std::uint8_t> JumpThroughRip(std::uint64_t to) {
        std::vector<std::uint8_t> bytes = {0xFF, 0x25, 0, 0, 0, 0};
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(to >> (8 * i)));
        return bytes;
    }

    const THook* FindAt(const THookList& hooks, THookKind kind, std::uint64_t address) const {
        for (const auto& hook : hooks)
            if (hook->Kind == kind && (hook->Address == address || hook->RestoreAddress == address)) return hook.get();
        return nullptr;
    }

    std::uint64_t fixtureBase_ = 0;
    std::uint64_t iatSlot_ = 0;
    std::uint64_t layerSlotRva_ = 0;
};

TEST_F(Wow64ScanTest, BothLoaderListsAreListedWithTheirBitness) {
    for (const bool wineAnswer : {false, true}) {
        SCOPED_TRACE(wineAnswer ? "the WOW64 query answers 1 (Wine)" : "the WOW64 query answers the 32-bit block (Windows)");
        sim_->wow64Information = wineAnswer ? 1 : testing::SimulatedWow64Process::kProgramBlock;
        RefreshModules();
        const TModule& kernel32 = ModuleNamed("kernel32.dll");
        EXPECT_FALSE(kernel32.Is64Bit);
        // The 32-bit loader names it after the system directory; the file is the 32-bit one.
        EXPECT_EQ(kernel32.Path, "C:\\WINDOWS\\syswow64\\kernel32.dll");
        EXPECT_EQ(kernel32.Base, wow64_->Program().BaseOf("kernel32.dll"));
        EXPECT_EQ(ModuleNamed("scan_fixture32.dll").Path, "C:\\apps\\scan_fixture32.dll");

        std::vector<const TModule*> ntdlls;
        for (const auto& module : process_.Modules)
            if (module->Name == "ntdll.dll") ntdlls.push_back(module.get());
        ASSERT_EQ(ntdlls.size(), 2u);
        EXPECT_FALSE(ntdlls[0]->Is64Bit);
        EXPECT_EQ(ntdlls[0]->Path, "C:\\WINDOWS\\syswow64\\ntdll.dll");
        EXPECT_TRUE(ntdlls[1]->Is64Bit);
        EXPECT_EQ(ntdlls[1]->Path, "C:\\WINDOWS\\system32\\ntdll.dll");
        EXPECT_EQ(ntdlls[1]->Base, wow64_->SystemLayer().BaseOf("ntdll.dll"));
        // Every image has its entry, so the address-space walk finds none without one.
        GetMappings(process_, environment_);
        for (const auto& module : process_.Modules) EXPECT_NE(module->Kind, mkHiddenImage) << module->Name;
        for (const LogLine& line : log_.Lines()) EXPECT_NE(line.kind, LogKind::Error) << line.text;
    }
}

TEST_F(Wow64ScanTest, ACleanProcessScansCleanInBothLayers) {
    // Threads running in code built without frame pointers: the frame
    // register points at a local shaped like a link, whose "return address"
    // is a pointer to another local and whose next link returns after a call.
    const auto kernel32 = testing::CleanFile::Of(false, "kernel32.dll", wow64_->Program().BaseOf("kernel32.dll"));
    Poke<std::uint32_t>(kStack32 + 0x40, static_cast<std::uint32_t>(kStack32 + 0x100));
    Poke<std::uint32_t>(kStack32 + 0x44, static_cast<std::uint32_t>(kStack32 + 0x80));
    Poke<std::uint32_t>(kStack32 + 0x104, static_cast<std::uint32_t>(kernel32.ReturnSiteInExport("BaseThreadInitThunk")));
    for (auto& thread : sim_->threads) {
        thread.wow64Context = ThreadRegisters{.instruction = Export32("kernel32.dll", "GetTickCount")};
        thread.wow64Context->general[4] = kStack32;
        thread.wow64Context->general[5] = kStack32 + 0x40;
    }

    GetMappings(process_, environment_);
    const THookList& hooks = Scan();
    EXPECT_EQ(hooks.Count(), 0u) << Describe(hooks);
    EXPECT_EQ(ScanHardwareBreakpoints(process_, environment_), 0);
    EXPECT_EQ(ScanThreads(process_, environment_), 0) << Describe(hooks);
    EXPECT_EQ(process_.Coverage.Count(), 0u);
    // Both layers were compared.
    for (const auto& module : process_.Modules) {
        if (module->Kind != mkModule) continue;
        EXPECT_TRUE(module->CleanImage && module->MemCopy) << module->Name;
    }
}

TEST_F(Wow64ScanTest, HooksOfBothLayersAreFoundWithTheirBitnessAndUndoneByIt) {
    const std::uint64_t tick = Export32("kernel32.dll", "GetTickCount");
    const std::uint64_t sleep = Export32("kernel32.dll", "Sleep");
    const std::uint64_t payload32 = Export32("user32.dll", "GetDesktopWindow");
    const std::uint64_t relayed = Export32("kernel32.dll", "GetCurrentProcessId");
    const std::uint64_t native = Export64("RtlInitUnicodeString");
    const std::uint64_t dataSlot = Export32("scan_fixture32.dll", "g_operations") + 4;

    Patch(sleep, Jump32(sleep, payload32));
    // A relay stub jumping on through an absolute slot, as 32-bit hook libraries write them.
    Patch(kRelays32, {0xFF, 0x25});
    Poke<std::uint32_t>(kRelays32 + 2, static_cast<std::uint32_t>(kRelays32 + 0x800));
    Poke<std::uint32_t>(kRelays32 + 0x800, static_cast<std::uint32_t>(payload32));
    Patch(relayed, Jump32(relayed, kRelays32));
    ASSERT_EQ(sim_->Read<std::uint32_t>(iatSlot_), tick);
    const std::uint32_t afterSlot = sim_->Read<std::uint32_t>(iatSlot_ + 4);
    Poke<std::uint32_t>(iatSlot_, static_cast<std::uint32_t>(payload32));
    Poke<std::uint32_t>(dataSlot, static_cast<std::uint32_t>(tick));
    Patch(native, JumpThroughRip(kPayload64));
    const std::uint64_t layerSlot = wow64_->SystemLayer().BaseOf("wow64.dll") + layerSlotRva_;
    const std::uint64_t layerImport = sim_->Read<std::uint64_t>(layerSlot);
    Poke<std::uint64_t>(layerSlot, kPayload64 + 0x10);
    sim_->threads[0].wow64Registers->dr[0] = sleep;
    sim_->threads[0].wow64Registers->dr7 = 0x00000001;
    // A thread of the program stands in kernel32 and will return into private
    // code after a call through a pointer, by the frame chain of its 32-bit
    // stack. Its 64-bit registers lead nowhere.
    const std::uint64_t implant = kRelays32 + 0x106;
    Patch(kRelays32 + 0x100, {0xFF, 0x15, 0x00, 0x08, 0x90, 0x00});  // call [kRelays32 + 0x800]
    Poke<std::uint32_t>(kStack32 + 0x40, static_cast<std::uint32_t>(kStack32 + 0x100));  // saved frame pointer
    Poke<std::uint32_t>(kStack32 + 0x44, static_cast<std::uint32_t>(implant));
    sim_->threads[1].wow64Context = ThreadRegisters{.instruction = tick};
    sim_->threads[1].wow64Context->general[4] = kStack32;
    sim_->threads[1].wow64Context->general[5] = kStack32 + 0x40;

    RefreshModules();
    const THookList& hooks = Scan();
    ScanHardwareBreakpoints(process_, environment_);
    ScanThreads(process_, environment_);
    const struct {
        std::string name;
        THookKind kind;
        std::uint64_t address;
        std::string type;
        std::uint64_t destination;
        int bitness;
    } cases[] = {
        {"32-bit detour", hkPatch, sleep, "Inline - Detour [5 Bytes]", payload32, 32},
        {"32-bit detour through a relay", hkPatch, relayed, "Inline - Detour [5 Bytes]", payload32, 32},
        {"32-bit import slot", hkIAT, iatSlot_, "IAT - Intermodular", payload32, 32},
        {"32-bit data pointer", hkPointer, dataSlot, "[.data] PTR - Intermodular", tick, 32},
        {"64-bit detour in the 64-bit ntdll", hkPatch, native, "Inline - Detour [14 Bytes]", kPayload64, 64},
        {"64-bit import slot of the wow64 layer", hkIAT, layerSlot, "IAT - Intermodular", kPayload64 + 0x10, 64},
        {"breakpoint of the 32-bit context", hkHardwareBreakpoint, 0, "HW Breakpoint - OnExecution", sleep, 32},
        {"thread walked by its 32-bit registers", hkThread, implant, "Thread - Return into unbacked code", 0, 32},
    };
    const std::vector<cli::FindingRecord> records = cli::DescribeFindings(process_, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const THook* hook = c.kind == hkHardwareBreakpoint ? OfKind(hooks, hkHardwareBreakpoint).at(0)
                                                           : FindAt(hooks, c.kind, c.address);
        ASSERT_NE(hook, nullptr) << Describe(hooks);
        EXPECT_EQ(hook->TypeText, c.type);
        EXPECT_EQ(hook->Destination, c.destination);
        if (hook->Module != nullptr) {
            EXPECT_EQ(hook->Module->Is64Bit, c.bitness == 64);
        }
        const auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.source == hook; });
        ASSERT_NE(record, records.end());
        EXPECT_EQ(record->bitness, c.bitness);
    }
    EXPECT_EQ(FindAt(hooks, hkPatch, relayed)->Relays, std::vector<std::uint64_t>{kRelays32});

    for (const auto& hook : hooks) {
        if (IsRefusedUnhook(*hook)) continue;
        EXPECT_TRUE(UnhookFinding(*hook, system_)) << hook->TypeText;
    }
    // Each slot is written back in its module's width: the 32-bit one as 4
    // bytes (the next slot stays as it was), the 64-bit one whole.
    EXPECT_EQ(sim_->Read<std::uint32_t>(iatSlot_), tick);
    EXPECT_EQ(sim_->Read<std::uint32_t>(iatSlot_ + 4), afterSlot);
    EXPECT_EQ(sim_->Read<std::uint64_t>(layerSlot), layerImport);
    EXPECT_EQ(sim_->threads[0].wow64Registers->dr7, 0u);
    RefreshModules();
    EXPECT_EQ(OfKind(Scan(), hkPatch).size(), 0u) << Describe(*process_.Hooks);
    EXPECT_EQ(OfKind(*process_.Hooks, hkIAT).size(), 0u);
}

}  // namespace
}  // namespace corvalent
