// Row texts, colours and sort orders of the modules list and the references
// window, as pure functions of the records they show.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "discovery/exports.h"
#include "discovery/process.h"
#include "views/list_order.h"
#include "views/module_rows.h"
#include "views/reference_rows.h"

namespace corvalent::testing {
namespace {

using views::MakeRgb;
using views::RowPaint;

TEST(ListOrder, NumbersReadAsTheWindowShowsThem) {
    struct Case {
        const char* text;
        std::int64_t value;
    };
    const Case cases[] = {
        {"0x00401000", 0x401000},
        {"0x7FFFFFFF", 0x7FFFFFFF},
        {"0x80000000", -2147483648LL},  // the highest of 32 bits set reads as negative
        {"0xFFFFFFFF", -1},
        {"0x00007FF812340000", 0x7FF812340000LL},  // a 64-bit process's address
        {"123", 123},
        {"-5", -5},
        {"0x", 0},
        {"0xZZ", 0},
        {"kernel32.dll", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(views::ReadColumnNumber(c.text), c.value);
    }
}

TEST(ListOrder, TextsCompareWithOnlyAsciiLettersFolded) {
    EXPECT_EQ(views::CompareUpperAscii("kernel32.dll", "KERNEL32.DLL"), 0);
    EXPECT_LT(views::CompareUpperAscii("ntdll", "ntdll.dll"), 0);  // a start of the other sorts first
    EXPECT_GT(views::CompareUpperAscii("b", "A"), 0);
    // 'a' folds to 'A' (0x41), which sorts below '_' (0x5F); unfolded it would sort above.
    EXPECT_GT(views::CompareUpperAscii("_x", "ax"), 0);
    EXPECT_NE(views::CompareUpperAscii("\xE4", "\xC4"), 0);  // no folding beyond a to z
}

class ModuleRows : public ::testing::Test {
protected:
    TModule& Add(const char* name, std::uint64_t base, std::uint64_t size, TModuleKind kind, bool main = false) {
        auto module = std::make_unique<TModule>();
        module->Owner = &process_;
        module->Name = name;
        module->Base = base;
        module->Size = size;
        module->Kind = kind;
        module->IsMainImage = main;
        return process_.Modules.Add(std::move(module));
    }
    TProcess process_;
};

TEST_F(ModuleRows, KindsDecideVisibilityAndColours) {
    struct Case {
        TModuleKind kind;
        bool shownByDefault;
        bool shownWithEverythingOff;
        RowPaint paint;
    };
    const Case cases[] = {
        {mkModule, true, true, {views::kBlue, std::nullopt, false}},
        {mkMappedFile, true, false, {std::nullopt, views::kLime, false}},
        {mkHiddenImage, true, true, {std::nullopt, views::kRed, false}},
        {mkExecRegion, true, false, {std::nullopt, views::kAqua, false}},
        {mkSelfCode, true, false, {std::nullopt, views::kYellow, false}},
        {mkInjectedCode, true, false, {std::nullopt, views::kRed, false}},
        {mkPagefile, false, false, {}},
    };
    const views::ModuleRowFilter defaults;
    const views::ModuleRowFilter nothing{false, false, false, false};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        EXPECT_EQ(views::IsModuleRowShown(c.kind, defaults), c.shownByDefault);
        EXPECT_EQ(views::IsModuleRowShown(c.kind, nothing), c.shownWithEverythingOff);
        EXPECT_EQ(views::ModuleRowPaint(Add("x", 0, 0, c.kind)), c.paint);
    }
    EXPECT_TRUE(views::IsModuleRowShown(mkPagefile, {true, false, false, false}));
    EXPECT_EQ(views::ModuleRowPaint(Add("main.exe", 0x400000, 0x1000, mkModule, true)),
              (RowPaint{views::kBlue, std::nullopt, true}));
    EXPECT_EQ(MakeRgb(255, 0, 0), 0x0000FFu);  // the window's own colour layout
}

TEST_F(ModuleRows, TextsCarryEightOrSixteenDigitAddresses) {
    TModule& module = Add("kernel32.dll", 0x7B600000, 0x1A000, mkModule);
    module.Info = "Image";
    module.Path = "C:\\windows\\system32\\kernel32.dll";
    const auto texts = views::ModuleRowTexts(module);
    EXPECT_EQ(texts[0], "kernel32.dll");
    EXPECT_EQ(texts[1], "0x7B600000");
    EXPECT_EQ(texts[2], "0x0001A000");
    EXPECT_EQ(texts[3], "Image");
    EXPECT_EQ(texts[4], "C:\\windows\\system32\\kernel32.dll");

    process_.Is64Bit = true;
    const auto wide = views::ModuleRowTexts(Add("ntdll.dll", 0x7FF812340000, 0x1F0000, mkModule));
    EXPECT_EQ(wide[1], "0x00007FF812340000");
    EXPECT_EQ(wide[2], "0x00000000001F0000");
}

// The rows sorted by one column as a first and a second click order them.
std::vector<std::string> SortedBy(std::vector<std::string> texts, int column, bool flag) {
    std::stable_sort(texts.begin(), texts.end(), [&](const std::string& a, const std::string& b) {
        return views::CompareModuleRows(a, b, column, flag) < 0;
    });
    return texts;
}

TEST_F(ModuleRows, FirstClickSortsTextsAscendingAndNumbersLargestFirst) {
    const std::vector<std::string> names = {"user32.dll", "Advapi32.dll", "kernel32.dll"};
    EXPECT_EQ(SortedBy(names, views::kModuleName, true),
              (std::vector<std::string>{"Advapi32.dll", "kernel32.dll", "user32.dll"}));
    EXPECT_EQ(SortedBy(names, views::kModuleName, false),
              (std::vector<std::string>{"user32.dll", "kernel32.dll", "Advapi32.dll"}));

    const std::vector<std::string> bases = {"0x00400000", "0x80000000", "0x7B600000"};
    // 0x80000000 reads as a negative number: it sorts below the small ones.
    EXPECT_EQ(SortedBy(bases, views::kModuleBase, true),
              (std::vector<std::string>{"0x7B600000", "0x00400000", "0x80000000"}));
    EXPECT_EQ(SortedBy(bases, views::kModuleBase, false),
              (std::vector<std::string>{"0x80000000", "0x00400000", "0x7B600000"}));
}

TEST_F(ModuleRows, ReferenceRowsNameOriginTargetAndSelf) {
    TModule& code = Add("inject", 0x00A10000, 0x2000, mkInjectedCode);
    TModule& kernel = Add("kernel32.dll", 0x7B600000, 0x1A000, mkModule);
    TExportList exports;
    exports.Add({0x1230, 1, "CreateFileA", false});
    kernel.Exports = &exports;

    const TReference intermodular{&code, &kernel, 0x00A10010, 0x7B601230, "CALL DWORD PTR", false};
    const auto texts = views::ReferenceRowTexts(intermodular);
    EXPECT_EQ(texts[0], "[0x00A10010] inject+0x10");
    EXPECT_EQ(texts[1], "CALL DWORD PTR");
    EXPECT_EQ(texts[2], "kernel32.dll->CreateFileA");
    EXPECT_EQ(texts[3], "");
    EXPECT_EQ(views::ReferenceRowPaint(intermodular), RowPaint{});

    const TReference self{&code, &code, 0x00A10020, 0x00A10800, "JMP DWORD PTR", true};
    const auto selfTexts = views::ReferenceRowTexts(self);
    EXPECT_EQ(selfTexts[2], "inject+0x800");
    EXPECT_EQ(selfTexts[3], "self-reference");
    EXPECT_EQ(views::ReferenceRowPaint(self).background, views::kYellow);

    process_.Is64Bit = true;
    EXPECT_EQ(views::ReferenceRowTexts(intermodular)[0], "[0x0000000000A10010] inject+0x10");
}

TEST(ReferenceCaption, CountsInStepsAndEnds) {
    EXPECT_EQ(views::ReferencesProgressCaption("kernel32.dll", 400, 450),
              "References for kernel32.dll  (400 / 450 references)");
    EXPECT_EQ(views::ReferencesFinalCaption("kernel32.dll", 0), "References for kernel32.dll  (0 references)");
    EXPECT_LT(views::CompareReferenceTexts("a", "B", true), 0);
    EXPECT_GT(views::CompareReferenceTexts("a", "B", false), 0);
}

}  // namespace
}  // namespace corvalent::testing
