// Technique labels: Wine's own amsi.dll, ntdll.dll and crypt32.dll patched
// the way bypasses and credential hooks patch them, in 32- and 64-bit
// processes, each finding checked for its label, ATT&CK id and explanation.
#include <functional>

#include "disasm/length_decoder.h"
#include "engine/change_shapes.h"
#include "engine/hardware_breakpoints.h"
#include "engine/technique_labels.h"
#include "native/engine/engine_fixture.h"

namespace corvalent {
namespace {

class TechniqueLabelTest : public testing::EngineTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        LoadProcess(Is64(), {"kernel32.dll", "amsi.dll", "crypt32.dll"});
        payload_ = ModuleNamed("kernel32.dll").Base - 0x100000;
        sim_->AddRegion({.base = payload_, .size = 0x1000, .protect = memory::kExecuteReadWrite});
    }

    bool Is64() const { return GetParam(); }
    disasm::CodeMode Mode() const { return Is64() ? disasm::CodeMode::x86_64 : disasm::CodeMode::x86_32; }

    std::vector<std::uint8_t> Bytes(std::uint64_t address, std::size_t count) const {
        std::vector<std::uint8_t> bytes(count);
        sim_->ReadBytes(address, bytes);
        return bytes;
    }

    std::vector<std::uint8_t> JumpTo(std::uint64_t from, std::uint64_t to) const {
        auto bytes = Le32(static_cast<std::uint32_t>(to - (from + 5)));
        bytes.insert(bytes.begin(), 0xE9);
        return bytes;
    }

    // The first short conditional jump of a function's code.
    std::uint64_t FirstShortBranch(std::uint64_t function) const {
        const auto code = Bytes(function, 0x200);
        for (std::size_t at = 0; at < code.size();) {
            disasm::DecodedInstruction instruction;
            const std::size_t length =
                disasm::Decode(std::span(code).subspan(at, std::min<std::size_t>(15, code.size() - at)), Mode(), instruction);
            if (length == 0) break;
            if (length == 2 && code[at] >= 0x70 && code[at] <= 0x7F) return function + at;
            at += length;
        }
        ADD_FAILURE() << "no short conditional jump";
        return function;
    }

    // The single finding at `address` after a scan, checked to be a patch.
    const THook* FindingAt(const THookList& hooks, std::uint64_t address) const {
        for (const auto& hook : hooks)
            if (hook->Kind == hkPatch && hook->Address <= address && address < hook->Address + hook->Size) return hook.get();
        return nullptr;
    }

    std::uint64_t payload_ = 0;
};

TEST_P(TechniqueLabelTest, PatchesAreLabelledByFunctionAndShape) {
    const std::uint64_t scanBuffer = Export("amsi.dll", "AmsiScanBuffer");
    const std::uint64_t etwWrite = Export("ntdll.dll", "EtwEventWrite");
    const std::uint64_t ntClose = Export("ntdll.dll", "NtClose");
    const std::uint64_t unprotect = Export("crypt32.dll", "CryptUnprotectData");
    const std::uint64_t tick = Export("kernel32.dll", "GetTickCount");
    const auto closeStub = ParseSyscallStub(Bytes(ntClose, 32), Mode());
    ASSERT_TRUE(closeStub.has_value());
    // A copy of NtClose's stub in private memory, as direct-syscall tools place one.
    Patch(payload_, Bytes(ntClose, closeStub->length));
    const std::uint64_t branch = FirstShortBranch(scanBuffer);

    struct Case {
        std::string name;
        std::uint64_t at;
        std::function<std::vector<std::uint8_t>()> bytes;
        std::string label;  // empty: no label
        std::string attackId;
        std::string explanationStart;
    };
    const std::vector<std::uint8_t> invalidArgStub =
        Is64() ? std::vector<std::uint8_t>{0xB8, 0x57, 0x00, 0x07, 0x80, 0xC3}
               : std::vector<std::uint8_t>{0xB8, 0x57, 0x00, 0x07, 0x80, 0xC2, 0x18, 0x00};
    const std::vector<Case> cases = {
        {"AMSI one-byte flip", branch, [&] { return std::vector<std::uint8_t>{static_cast<std::uint8_t>(Bytes(branch, 1)[0] ^ 1)}; },
         "AMSI bypass", "T1562.001", "AmsiScanBuffer has a conditional jump flipped: "},
        {"AMSI E_INVALIDARG stub", scanBuffer, [&] { return invalidArgStub; }, "AMSI bypass", "T1562.001",
         "AmsiScanBuffer returns at once: content no longer reaches the antimalware provider"},
        {"AMSI detour", scanBuffer, [&] { return JumpTo(scanBuffer, payload_ + 0x100); }, "AMSI bypass", "T1562.001",
         "AmsiScanBuffer is detoured: "},
        {"ETW ret", etwWrite, [] { return std::vector<std::uint8_t>{0xC3}; }, "ETW blinding", "T1562.006",
         "EtwEventWrite returns at once: "},
        {"ETW xor eax, eax; ret", etwWrite, [] { return std::vector<std::uint8_t>{0x33, 0xC0, 0xC3}; }, "ETW blinding",
         "T1562.006", "EtwEventWrite returns at once: "},
        {"system-call number", ntClose + closeStub->numberOffset, [&] { return Le32(closeStub->number + 1); },
         "system-call stub tampering", "T1106",
         Format("NtClose asks for system call 0x%x instead of 0x%x: ", closeStub->number + 1, closeStub->number)},
        {"direct-syscall trampoline", ntClose, [&] { return JumpTo(ntClose, payload_); }, "system-call stub tampering",
         "T1106", "NtClose leads to a copy of a system-call stub: "},
        {"credential function detour", unprotect, [&] { return JumpTo(unprotect, payload_ + 0x100); },
         "credential and input API hook", "T1056.004", "CryptUnprotectData is detoured: "},
        {"ordinary detour", tick, [&] { return JumpTo(tick, payload_ + 0x100); }, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = c.bytes();
        const auto original = Bytes(c.at, bytes.size());
        Patch(c.at, bytes);
        const THookList& hooks = Scan({true, false, false, false, false, false});
        const THook* finding = FindingAt(hooks, c.at);
        ASSERT_NE(finding, nullptr) << Describe(hooks);
        EXPECT_EQ(finding->Kind, hkPatch);  // a label decorates, the kind stays
        if (c.label.empty()) {
            EXPECT_FALSE(finding->Technique.has_value()) << finding->Technique->Label;
        } else {
            ASSERT_TRUE(finding->Technique.has_value()) << Describe(hooks);
            EXPECT_EQ(finding->Technique->Label, c.label);
            EXPECT_EQ(finding->Technique->AttackId, c.attackId);
            EXPECT_TRUE(finding->Technique->Explanation.starts_with(c.explanationStart)) << finding->Technique->Explanation;
        }
        Patch(c.at, original);
    }
}

// A stub put back over a security product's hook holds the file's bytes again: nothing to report.
TEST_P(TechniqueLabelTest, StubRestoredOverAHookIsNoFinding) {
    const std::uint64_t ntClose = Export("ntdll.dll", "NtClose");
    const auto original = Bytes(ntClose, 16);
    Patch(ntClose, JumpTo(ntClose, payload_ + 0x100));  // the security product's hook
    ASSERT_EQ(Scan({true, false, false, false, false, false}).Count(), 1u);
    Patch(ntClose, original);  // unhooked from a clean copy of ntdll
    EXPECT_EQ(Scan({true, false, false, false, false, false}).Count(), 0u) << Describe(*process_.Hooks);
}

TEST_P(TechniqueLabelTest, SlotsBreakpointsAndGuardsAreLabelled) {
    const std::uint64_t scanBuffer = Export("amsi.dll", "AmsiScanBuffer");
    TModule& amsi = ModuleNamed("amsi.dll");
    // The export entry of AmsiScanBuffer redirected into the payload page.
    const auto file = *system_.ReadWholeFile(amsi.Path);
    const auto headers = *pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File);
    const auto directory = *headers.ReadRva<pe::ExportDirectory>(headers.Directory(pe::kExportDirectory).VirtualAddress);
    std::uint64_t slot = 0;
    for (std::uint32_t index = 0; index < directory.NumberOfFunctions; ++index) {
        const std::uint64_t at = amsi.Base + directory.AddressOfFunctions + 4ull * index;
        if (sim_->Read<std::uint32_t>(at) == scanBuffer - amsi.Base) slot = at;
    }
    ASSERT_NE(slot, 0u);
    Poke<std::uint32_t>(slot, static_cast<std::uint32_t>(payload_ - amsi.Base));
    // An execution breakpoint on AmsiScanBuffer (the patchless bypass), a write breakpoint on data.
    sim_->threads[0].registers = {.dr = {scanBuffer, payload_}, .dr7 = 0x1 | 0x4 | (0x1u << 20)};
    const THookList& hooks = Scan();
    ScanHardwareBreakpoints(process_, environment_);

    const auto eat = OfKind(hooks, hkEAT);
    ASSERT_EQ(eat.size(), 1u) << Describe(hooks);
    ASSERT_TRUE(eat[0]->Technique.has_value());
    EXPECT_EQ(eat[0]->Technique->Label, "AMSI bypass");
    EXPECT_TRUE(eat[0]->Technique->Explanation.starts_with("AmsiScanBuffer is exported with another address: "));

    const auto breakpoints = OfKind(*process_.Hooks, hkHardwareBreakpoint);
    ASSERT_EQ(breakpoints.size(), 2u);
    ASSERT_TRUE(breakpoints[0]->Technique && breakpoints[1]->Technique);
    EXPECT_EQ(breakpoints[0]->Technique->Label, "AMSI bypass");
    EXPECT_EQ(breakpoints[0]->Technique->AttackId, "T1562.001");
    EXPECT_TRUE(breakpoints[0]->Technique->Explanation.starts_with("AmsiScanBuffer has a hardware breakpoint on it: "));
    EXPECT_EQ(breakpoints[1]->Technique->Label, "exception-handler hook");
    EXPECT_EQ(breakpoints[1]->Technique->AttackId, "");
}

TEST_P(TechniqueLabelTest, InjectedEntriesAreCodeInjection) {
    TModule injected;
    injected.Kind = mkInjectedCode;
    TModule hidden;
    hidden.Kind = mkHiddenImage;
    TModule region;
    region.Kind = mkExecRegion;
    ASSERT_TRUE(EntryTechnique(injected) && EntryTechnique(hidden));
    EXPECT_EQ(EntryTechnique(injected)->Label, "code injection");
    EXPECT_EQ(EntryTechnique(injected)->AttackId, "T1055");
    EXPECT_EQ(EntryTechnique(hidden)->AttackId, "T1055");
    EXPECT_FALSE(EntryTechnique(region));
    EXPECT_FALSE(EntryTechnique(ModuleNamed("amsi.dll")));
}

TEST_P(TechniqueLabelTest, ThreadsIntoInjectedCodeAreCodeInjection) {
    Scan();
    TModule* payload = process_.Modules.FindByAddress(payload_);
    ASSERT_NE(payload, nullptr);
    const auto labelOfThreadAt = [&](std::uint64_t address) {
        auto thread = std::make_unique<THook>();
        thread->Kind = hkThread;
        thread->Process = &process_;
        thread->Address = address;
        thread->Size = 77;  // the thread id
        const std::size_t index = process_.Hooks->Count();
        EXPECT_TRUE(process_.Hooks->Add(std::move(thread)));
        LabelFindings(process_, environment_, index);
        return process_.Hooks->Items(index).Technique;
    };
    const struct {
        TModuleKind kind;
        const char* attackId;  // nullptr: no label
    } cases[] = {{mkInjectedCode, "T1055"}, {mkHiddenImage, "T1055"}, {mkExecRegion, nullptr}};
    for (const auto& c : cases) {
        payload->Kind = c.kind;
        const auto technique = labelOfThreadAt(payload_ + 0x10 + static_cast<std::uint64_t>(c.kind));
        ASSERT_EQ(technique.has_value(), c.attackId != nullptr) << c.kind;
        if (c.attackId != nullptr) {
            EXPECT_EQ(technique->AttackId, c.attackId);
        }
    }
    EXPECT_FALSE(labelOfThreadAt(ModuleNamed("kernel32.dll").Base + 0x1000));
}

INSTANTIATE_TEST_SUITE_P(BothWordSizes, TechniqueLabelTest, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "PE64" : "PE32"; });

}  // namespace
}  // namespace corvalent
