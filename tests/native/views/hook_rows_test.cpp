// The rows of the hook results list as pure functions of hook records: which
// findings get a row, their texts by kind (where the hook leads included),
// their colours, and the copy format.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/text.h"
#include "discovery/exports.h"
#include "discovery/process.h"
#include "views/hook_rows.h"

namespace corvalent::testing {
namespace {

class HookRows : public ::testing::Test {
protected:
    void SetUp() override {
        process_.Pid = 1234;
        process_.Name = "target.exe";
        program_ = &Add("target.exe", 0x00400000, 0x10000);
        kernel_ = &Add("kernel32.dll", 0x7B600000, 0x20000);
        exports_.Add({0x1230, 1, "CreateFileA", false});
        kernel_->Exports = &exports_;
    }
    TModule& Add(const char* name, std::uint64_t base, std::uint64_t size) {
        auto module = std::make_unique<TModule>();
        module->Owner = &process_;
        module->Name = name;
        module->Base = base;
        module->Size = size;
        return process_.Modules.Add(std::move(module));
    }
    THook Hook(THookKind kind, std::uint64_t address) const {
        THook hook;
        hook.Process = const_cast<TProcess*>(&process_);
        hook.Module = kernel_;
        hook.Kind = kind;
        hook.Address = address;
        return hook;
    }

    TProcess process_;
    TModule* program_ = nullptr;
    TModule* kernel_ = nullptr;
    TExportList exports_;
};

TEST_F(HookRows, TextsByKindNameWhereTheHookLeads) {
    THook detour = Hook(hkPatch, 0x7B601230);
    detour.Destination = 0x00401000;
    detour.TypeText = "Inline - Detour [5 Bytes] ";
    detour.OrigText = " mov edi, edi";
    detour.NewText = "jmp 0x00401000";
    auto texts = views::HookRowTexts(detour, process_);
    EXPECT_EQ(texts[0], "[1234] target.exe!kernel32.dll->CreateFileA");
    EXPECT_EQ(texts[1], "[0x7B601230] => target.exe [0x00401000]");
    EXPECT_EQ(texts[2], "Inline - Detour [5 Bytes]");  // trimmed
    EXPECT_EQ(texts[3], "mov edi, edi");
    EXPECT_EQ(texts[4], "jmp 0x00401000");

    THook bare = Hook(hkPatch, 0x7B601240);
    EXPECT_EQ(views::HookRowTexts(bare, process_)[1], "[0x7B601240]");  // no destination

    THook relayed = Hook(hkPatch, 0x7B601230);
    relayed.Destination = 0x7B601230;
    relayed.InfoText = "relay 0x500000 -> 0x7B601230";
    EXPECT_EQ(views::HookRowTexts(relayed, process_)[1],
              "[0x7B601230] => kernel32.dll->CreateFileA (relay 0x500000 -> 0x7B601230)");

    THook relocation = Hook(hkRelocation, 0x7B601300);
    relocation.OldValue = 0x7B601000;
    relocation.NewValue = 0x00401000;
    EXPECT_EQ(views::HookRowTexts(relocation, process_)[1], "@0x7B601300 : [0x7B601000 => target.exe [0x00401000]]");

    THook import = Hook(hkIAT, 0x00402000);
    import.ObjectText = "[1234]target.exe!target.exe->IMPORTS(kernel32.dll)CreateFileW ";
    import.InfoText = "0x402000 -> 0x7B601230 [kernel32.dll]";
    import.TypeText = "IAT - Intermodular";
    import.Destination = 0x7B601230;
    texts = views::HookRowTexts(import, process_);
    EXPECT_EQ(texts[0], "[1234]target.exe!target.exe->IMPORTS(kernel32.dll)CreateFileW");
    EXPECT_EQ(texts[1], "0x402000 -> 0x7B601230 [kernel32.dll] => kernel32.dll->CreateFileA");
    EXPECT_EQ(texts[3], "");
    EXPECT_EQ(texts[4], "");
    import.Destination = 0x7B601999;  // no export starts there: the info text alone
    EXPECT_EQ(views::HookRowTexts(import, process_)[1], "0x402000 -> 0x7B601230 [kernel32.dll]");

    // A thread: its call stack in the last column, each frame after the export it follows.
    THook thread = Hook(hkThread, 0x00510106);
    thread.ObjectText = "[1234]target.exe->THREAD[31]->0x00510000";
    thread.InfoText = "frame 2 returns to 0x00510106 in private memory (PAGE_EXECUTE_READ)";
    thread.TypeText = "Thread - Return into unbacked code";
    thread.Frames = {0x7B601234, 0x7B601250, 0x00510106, 0x00401000};
    texts = views::HookRowTexts(thread, process_);
    EXPECT_EQ(texts[0], thread.ObjectText);
    EXPECT_EQ(texts[1], thread.InfoText);
    EXPECT_EQ(texts[3], "");
    EXPECT_EQ(texts[4], "kernel32.dll->CreateFileA+0x4 <- kernel32.dll->CreateFileA+0x20 <- 0x00510106 <- target.exe+0x1000");

    process_.Is64Bit = true;
    EXPECT_EQ(views::HookRowTexts(bare, process_)[1], "[0x000000007B601240]");
}

// A hot patch from the padding above an export is that export's; a labelled
// finding says its technique where it says where it leads.
TEST_F(HookRows, HotPatchesAreNamedAfterTheExportAndLabelsFollowTheInfo) {
    THook hotPatch = Hook(hkPatch, 0x7B601230 - 5);
    hotPatch.Size = 7;
    hotPatch.Destination = 0x00401000;
    hotPatch.Technique = TTechnique{"credential and input API hook", "T1056.004", "CreateFileA is detoured"};
    const auto texts = views::HookRowTexts(hotPatch, process_);
    EXPECT_EQ(texts[0], "[1234] target.exe!kernel32.dll->CreateFileA-5");
    EXPECT_EQ(texts[1], "[0x7B60122B] => target.exe [0x00401000] -- credential and input API hook (T1056.004)");

    THook above = Hook(hkPatch, 0x7B601230 - 5);
    above.Size = 5;  // ends before the entry: not the export's
    EXPECT_EQ(views::HookRowTexts(above, process_)[0], "[1234] target.exe!kernel32.dll+0x122B");
}

TEST_F(HookRows, HugePatchesAndLevelsDecideWhichFindingsGetRows) {
    kernel_->HugePatch = true;
    THook patch = Hook(hkPatch, 0x7B601230);
    THook relocation = Hook(hkRelocation, 0x7B601300);
    THook import = Hook(hkIAT, 0x7B602000);
    EXPECT_EQ(views::FateOfHook(patch, 3), views::HookRowFate::DiscardedHugePatch);
    EXPECT_EQ(views::FateOfHook(relocation, 3), views::HookRowFate::DiscardedHugePatch);
    EXPECT_EQ(views::FateOfHook(import, 0), views::HookRowFate::Shown);
    EXPECT_EQ(views::DiscardedHugePatchLine(patch, 100),
              "Discarding huge Patch in kernel32.dll [0x7B600000] (Packed DLL?) > 100 Bytes");

    struct Case {
        std::uint8_t level;
        int verbosity;
        bool shown;
    };
    for (const Case& c : {Case{0, 0, true}, Case{1, 0, false}, Case{1, 1, true}, Case{2, 1, false}, Case{3, 3, true}}) {
        THook pointer = Hook(hkPointer, 0x7B603000);
        pointer.Level = c.level;
        SCOPED_TRACE(::testing::Message() << "level " << int(c.level) << " at " << c.verbosity);
        EXPECT_EQ(views::FateOfHook(pointer, c.verbosity) == views::HookRowFate::Shown, c.shown);
    }
}

TEST_F(HookRows, ColoursByKindAndLevel) {
    struct Case {
        THookKind kind;
        std::uint8_t level;
        std::optional<views::Rgb> background;
        bool light3d;
    };
    const Case cases[] = {
        {hkPatch, 0, std::nullopt, false},          {hkRelocation, 0, std::nullopt, false},
        {hkEAT, 0, views::kYellow, false},          {hkIAT, 0, views::kYellow, false},
        {hkHardwareBreakpoint, 0, views::kAqua, false}, {hkPointer, 1, views::kRed, false},
        {hkPointer, 2, views::kLime, false},        {hkVTable, 0, std::nullopt, true},
        {hkPageGuard, 0, std::nullopt, false},      {hkExportIndex, 0, views::kYellow, false},
        {hkImportDescriptor, 0, views::kYellow, false}, {hkApiSetMap, 0, views::kYellow, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        THook hook = Hook(c.kind, 0x1000);
        hook.Level = c.level;
        const views::HookPaint paint = views::HookRowPaint(hook);
        EXPECT_EQ(paint.paint.background, c.background);
        EXPECT_EQ(paint.light3dBackground, c.light3d);
    }
}

TEST(HookCopyLines, FirstColumnTrimmedAndFourColumnsPadded) {
    const std::string text = BuildCopyLines(CopyList::Hooks, {{"ab", "x", "t", "o", "n"}, {" abcd", "xyz", "t", "o", "n"}});
    EXPECT_EQ(text, "ab   || x   || t || o || n\r\nabcd || xyz || t || o || n\r\n");
    EXPECT_EQ(BuildCopyLines(CopyList::Hooks, {{"a", "b", "c", "d", "e"}}), "a || b || c || d || e\r\n");
}

}  // namespace
}  // namespace corvalent::testing
