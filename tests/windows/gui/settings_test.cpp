// The seven options: reading and writing the settings text, the file beside
// the program, and the option controls at start, during the run and at the end.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <optional>
#include <string>

#include "core/options.h"
#include "gui/ui_fixture.h"
#include "ui/settings_file.h"
#include "ui/settings_store.h"
#include "ui/wide_text.h"

namespace corvalent::testing {
namespace {

using ui::OptionValues;

// What the built-in values look like when written. It serves both as expected output and as input
// that must read back as the defaults, and it is compared as a whole, so key order and line ends
// count.
constexpr const char* kExampleFile =
    "[global]\r\n"
    "SaveDataBase=1\r\n"
    "DiscardMod=1\r\n"
    "TreatHomonymous=0\r\n"
    "PatchVal=50\r\n"
    "DataVerbosity=0\r\n"
    "TempUnprotect=1\r\n"
    "TempSuspend=0\r\n";

TEST(SettingsText, IntegersReadInDecimalOrHexadecimal) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> value;
    };
    // Hexadecimal may fill all 32 bits and is read as a signed number, so 0xFFFFFFFF is -1, while
    // 0x100000000 needs a 33rd bit and is refused. Decimal must fit the signed range: 2147483648
    // is one too large. The smallest value is written as a subtraction because 2147483648 does not
    // fit an int literal.
    const Case cases[] = {
        {"50", 50},          {"-7", -7},          {"+7", 7},           {" 12 ", 12},
        {"0x1F", 31},        {"0X1f", 31},        {"0xFFFFFFFF", -1},  {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},        {"2147483648", std::nullopt},
        {"0x100000000", std::nullopt},           {"", std::nullopt},  {"abc", std::nullopt},
        {"0x", std::nullopt},  {"12abc", std::nullopt}, {"1 2", std::nullopt}, {"-", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // An empty optional equals only another empty one, so a refused text cannot pass as 0.
        EXPECT_EQ(ui::ParseIniInteger(c.text), c.value);
    }
}

TEST(SettingsText, ReadingTakesTheFirstGlobalSectionAndKeepsDefaultsForTheRest) {
    const OptionValues defaults;
    // An empty text has no section at all, and all the values then come from the defaults.
    EXPECT_EQ(ui::ReadSettingsText("", defaults), defaults);
    EXPECT_EQ(ui::ReadSettingsText(kExampleFile, defaults), defaults);

    const OptionValues read = ui::ReadSettingsText(
        "[other]\nPatchVal=1\n"
        "[GLOBAL]\n"
        "discardmod=7\n"           // any value but 0 is true; keys ignore case
        "PatchVal=letters\n"       // no integer: the default stays
        "DataVerbosity = 0x2 \n"   // blanks around key and value
        "TempSuspend=\"1\"\n"      // a quoted value
        "TempSuspend=0\n"          // the first line of a key counts
        "[global]\nTreatHomonymous=1\n",  // only the first section counts
        defaults);
    EXPECT_TRUE(read.DiscardMod);
    // Two lines could have changed this: the 1 in the other section, which is passed over, and the
    // word, which is no integer.
    EXPECT_EQ(read.PatchVal, 50);
    EXPECT_EQ(read.DataVerbosity, 2);
    EXPECT_TRUE(read.TempSuspend);
    // The later section sets this option to 1; false shows that it was not read.
    EXPECT_FALSE(read.TreatHomonymous);
}

TEST(SettingsText, WritingFillsTheGlobalSectionAndKeepsTheRestOfTheFile) {
    EXPECT_EQ(ui::WriteSettingsText("", OptionValues{}), kExampleFile);

    OptionValues changed;
    changed.PatchVal = -3;
    changed.TempSuspend = true;
    // The section keeps its place, but its header is written in lower case and the seven keys come
    // first in their fixed order. The unknown key follows them, the other section's PatchVal stays
    // 9, and bare line feeds become full line ends.
    EXPECT_EQ(ui::WriteSettingsText("; kept\n[Global]\nTempSuspend=0\nExtra=x\n[other]\nPatchVal=9\n", changed),
              "; kept\r\n[global]\r\nSaveDataBase=1\r\nDiscardMod=1\r\nTreatHomonymous=0\r\nPatchVal=-3\r\n"
              "DataVerbosity=0\r\nTempUnprotect=1\r\nTempSuspend=1\r\nExtra=x\r\n[other]\r\nPatchVal=9\r\n");
    // The last line has no line end. One must be added before the new section, or its header would
    // run on from "a=b".
    EXPECT_EQ(ui::WriteSettingsText("[other]\r\na=b", OptionValues{}), std::string("[other]\r\na=b\r\n") + kExampleFile);
}

TEST(SettingsFile, LivesBesideTheProgramWithItsExtensionReplaced) {
    EXPECT_EQ(ui::SettingsPathFor(L"C:\\tools\\corvalent.exe"), L"C:\\tools\\corvalent.ini");
    // The dot in the folder name does not count: only the last part of the path is searched for an
    // extension, and here it has none, so one is added.
    EXPECT_EQ(ui::SettingsPathFor(L"C:\\a.b\\corvalent"), L"C:\\a.b\\corvalent.ini");
    // Only the part after the last dot is replaced, so the dot inside the name stays.
    EXPECT_EQ(ui::SettingsPathFor(L"C:\\a\\my.tool.exe"), L"C:\\a\\my.tool.ini");
}

TEST(SettingsFile, AFailedReplacementKeepsThePreviousFile) {
    ScratchFolder folder;
    const std::wstring path = folder.File(L"corvalent.ini");
    // A good file is written first, so the checks at the end can tell whether the failed calls
    // touched anything in the folder.
    ASSERT_TRUE(WriteFileText(path, "[global]\r\nPatchVal=77\r\n"));
    // A folder in the file's place cannot be replaced by a file.
    const std::wstring blocked = folder.File(L"blocked.ini");
    ASSERT_TRUE(CreateDirectoryW(blocked.c_str(), nullptr));
    EXPECT_FALSE(ui::ReplaceTextFile(blocked, "new"));
    // Taken away so that the folder should hold just the settings file when its names are compared
    // below.
    RemoveDirectoryW(blocked.c_str());
    // A folder that does not exist takes no temporary file.
    EXPECT_FALSE(ui::ReplaceTextFile(folder.File(L"missing\\corvalent.ini"), "new"));
    EXPECT_EQ(ReadFileText(path), "[global]\r\nPatchVal=77\r\n");
    EXPECT_EQ(folder.FileNames(), std::vector<std::wstring>{L"corvalent.ini"}) << "no temporary file is left";
}

using SettingsWindowTest = ProgramTest;

// Nothing is written before the start, so the values come from the program itself. The controls
// must show them although the options page has not been opened yet.
TEST_F(SettingsWindowTest, FirstStartUsesBuiltInValuesAndWritesTheExampleFile) {
    Start();
    const auto& c = Controls();
    EXPECT_EQ(PatchVal, 50);
    EXPECT_EQ(Text(c.sePatch), "50");
    EXPECT_EQ(Text(c.cbDiscardMod), "Discard Hooks in Modules with HUGE Patches (> 50 Bytes) (Packed DLL?)");
    EXPECT_TRUE(IsChecked(c.cbSaveMod));
    EXPECT_TRUE(IsChecked(c.cbDiscardMod));
    EXPECT_FALSE(IsChecked(c.cbHomo));
    EXPECT_TRUE(IsChecked(c.cbGuard));
    EXPECT_FALSE(IsChecked(c.cbSuspend));
    EXPECT_EQ(SendMessageW(c.tbVerbos, TBM_GETPOS, 0, 0), 0);
    EXPECT_EQ(Text(c.lbVerbos), "Level (A) Call/Vtable Indirection - Intermodular");
    EXPECT_FALSE(IsWindowVisible(c.cbSaveMod));

    EXPECT_EQ(CloseNormally(), 0);
    // Read only after the program has closed, since the options are saved at its end.
    EXPECT_EQ(ReadFileText(SettingsPath()), kExampleFile);
}

TEST_F(SettingsWindowTest, OddFileValuesAreReadAsTheRulesSay) {
    // The file must be in place before the start, which is when the options are read.
    ASSERT_TRUE(WriteFileText(SettingsPath(),
                              "[global]\r\nSaveDataBase=0\r\nDiscardMod=7\r\nPatchVal=letters\r\nDataVerbosity=7\r\n"
                              "TempUnprotect=0\r\nTempSuspend=0x1\r\n"));
    Start();
    const auto& c = Controls();
    EXPECT_TRUE(DiscardMod);
    EXPECT_TRUE(IsChecked(c.cbDiscardMod));
    EXPECT_EQ(PatchVal, 50);
    EXPECT_EQ(Text(c.sePatch), "50");
    // The file says 7, but the highest level is 3, and the value is brought down to it.
    EXPECT_EQ(DataVerbosity, 3);
    EXPECT_EQ(SendMessageW(c.tbVerbos, TBM_GETPOS, 0, 0), 3);
    EXPECT_EQ(Text(c.lbVerbos), "Level (D) [.data] Ptr Indirection - Local");
    EXPECT_FALSE(IsChecked(c.cbGuard));
    EXPECT_TRUE(IsChecked(c.cbSuspend));
    EXPECT_FALSE(IsChecked(c.cbSaveMod));

    EXPECT_EQ(CloseNormally(), 0);
    // The values are saved as the program understood them, not as they were typed: 7 becomes 1 for
    // the switch and 3 for the level, the word becomes 50, and 0x1 becomes 1. The key that was
    // missing is added with its default.
    EXPECT_EQ(ReadFileText(SettingsPath()),
              "[global]\r\nSaveDataBase=0\r\nDiscardMod=1\r\nTreatHomonymous=0\r\nPatchVal=50\r\nDataVerbosity=3\r\n"
              "TempUnprotect=0\r\nTempSuspend=1\r\n");
}

TEST_F(SettingsWindowTest, VerbosityTwoShowsLevelC) {
    ASSERT_TRUE(WriteFileText(SettingsPath(), "[global]\r\nDataVerbosity=2\r\n"));
    Start();
    EXPECT_EQ(SendMessageW(Controls().tbVerbos, TBM_GETPOS, 0, 0), 2);
    EXPECT_EQ(Text(Controls().lbVerbos), "Level (C) [.data] Ptr Indirection - Intermodular");
}

TEST_F(SettingsWindowTest, SpinEditTextSetsTheHugePatchLimit) {
    Start();
    const HWND spin = Controls().sePatch;
    struct Case {
        const wchar_t* typed;
        const char* shown;
        std::int32_t limit;
    };
    // Emptied: back to 100. Not a number: 0, the spin edit's minimum.
    for (const Case& step : {Case{L"", "100", 100}, Case{L"abc", "abc", 0}, Case{L"-5", "-5", -5}, Case{L"80", "80", 80}}) {
        SCOPED_TRACE(ui::Narrow(step.typed));
        // Setting the text makes the control report a change just as typing does, so the limit and
        // the caption must follow at once, without leaving the field.
        SetWindowTextW(spin, step.typed);
        // A word that is no number stays as typed although the limit is 0; only the emptied field
        // gets a new text.
        EXPECT_EQ(Text(spin), step.shown);
        EXPECT_EQ(PatchVal, step.limit);
        EXPECT_EQ(Text(Controls().cbDiscardMod),
                  "Discard Hooks in Modules with HUGE Patches (> " + std::to_string(step.limit) + " Bytes) (Packed DLL?)");
    }
}

TEST_F(SettingsWindowTest, ControlsChangeTheirOptionsAndTheEndSavesThem) {
    Start();
    const auto& c = Controls();
    SelectPage(c.pgMain, ui::kPageOptions);
    // Each click flips a box from its built-in state, so two options go on and two go off. The box
    // for saving is left alone and must still be 1 in the file at the end.
    for (HWND box : {c.cbHomo, c.cbDiscardMod, c.cbGuard, c.cbSuspend}) SendMessageW(box, BM_CLICK, 0, 0);
    EXPECT_TRUE(TreatHomonymous);
    EXPECT_FALSE(DiscardMod);
    EXPECT_FALSE(TempUnprotect);
    EXPECT_TRUE(TempSuspend);

    // The level slider and the patch limit are operated with their own page shown, as a user would
    // have it.
    SelectPage(c.pgMain, ui::kPageHooks);
    SendMessageW(c.tbVerbos, WM_KEYDOWN, VK_RIGHT, 0);  // one step, as the arrow key does
    SendMessageW(c.tbVerbos, WM_KEYUP, VK_RIGHT, 0);
    EXPECT_EQ(DataVerbosity, 1);
    EXPECT_EQ(Text(c.lbVerbos), "Level (B) Call/Vtable Indirection - Local");

    SendMessageW(c.sePatch, WM_KEYDOWN, VK_UP, 0);  // the spin edit's arrow keys step its value
    SendMessageW(c.sePatch, WM_KEYUP, VK_UP, 0);
    EXPECT_EQ(Text(c.sePatch), "51");
    EXPECT_EQ(PatchVal, 51);

    EXPECT_EQ(CloseNormally(), 0);
    // Gathers all the changes in one comparison: four flipped switches, the level moved from 0 to
    // 1, the limit from 50 to 51, and the saving option unchanged.
    EXPECT_EQ(ReadFileText(SettingsPath()),
              "[global]\r\nSaveDataBase=1\r\nDiscardMod=0\r\nTreatHomonymous=1\r\nPatchVal=51\r\nDataVerbosity=1\r\n"
              "TempUnprotect=0\r\nTempSuspend=1\r\n");
}

}  // namespace
}  // namespace corvalent::testing
