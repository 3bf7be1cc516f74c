// The "Modules" page and the references window against a real target
// process: listing, kinds, colours, filters, sorting, copying, the context
// menu, code references, a dump to file, and a process that ends before it
// is listed.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "discovery/process.h"
#include "discovery/references.h"
#include "engine/entry_dump.h"
#include "gui/target_fixture.h"
#include "support/child_process.h"
#include "ui/busy_state.h"
#include "ui/list_view.h"
#include "ui/references_window.h"
#include "ui/wide_text.h"
#include "views/finding_names.h"
#include "views/list_order.h"
#include "views/module_rows.h"

namespace corvalent::testing {
namespace {

using ModulesPageTest = TargetProgramTest;

// One listing is carried through all the steps, and each step builds on the state the last one
// left. Filtering and sorting move the rows, so row numbers are looked up again afterwards instead
// of being kept.
TEST_F(ModulesPageTest, ListsTheTargetWithKindsColoursFiltersSortingAndCopy) {
    ListTarget();
    const HWND list = Page().lvModules;
    EXPECT_EQ(Text(Page().lbProc), Format("[%d] %s", session_->Pid(), "scan_target.exe"));
    // The number counts the rows shown, so a kind that is filtered out, as the pagefile regions
    // are at this point, is not part of it.
    EXPECT_EQ(StatusText(Controls().sbar),
              Format("Done. %d (modules/mappings/code-injections found.", ListRowCount(list)));
    EXPECT_TRUE(IsWindowEnabled(Page().btnRescan));
    EXPECT_TRUE(IsWindowEnabled(Page().btnScanProcess));

    // Kinds and their colours, painted by the list itself.
    struct Expected {
        const char* value;
        TModuleKind kind;
        COLORREF background;
    };
    // The first column names a value reported by the session, which gives the region's address.
    // Two kinds share red, so colour alone would not tell them apart and the record's kind is
    // checked as well.
    const Expected entries[] = {
        {"hidden", mkHiddenImage, RGB(255, 0, 0)},
        {"exec1", mkExecRegion, RGB(0, 255, 255)}, {"injected", mkInjectedCode, RGB(255, 0, 0)},
        {"self", mkSelfCode, RGB(255, 255, 0)},
    };
    for (const Expected& entry : entries) {
        SCOPED_TRACE(entry.value);
        const int row = ModuleRow(session_->Value(entry.value));
        // A missing region gives -1, which must not reach ModuleOfRow.
        ASSERT_GE(row, 0);
        EXPECT_EQ(Form().ModulesPage().ModuleOfRow(row)->Kind, entry.kind);
        EXPECT_EQ(RowBackground(list, row), entry.background);
    }
    // The target maps its data file twice and guards one of the views: which
    // of them the walk sees depends on where the views lie, so any of its rows serves.
    const auto mappedFileRow = [&] {
        // Searches afresh at each call, as the file's row moves or disappears when the list is
        // filtered or sorted. The first match is enough, and -1 means that none is shown.
        for (int row = 0; row < ListRowCount(list); ++row) {
            const TModule* module = Form().ModulesPage().ModuleOfRow(row);
            if (module->Kind == mkMappedFile && module->Name == "scan_target.dat") return row;
        }
        return -1;
    };
    // The message lambda runs only when the assertion fails, so the dump of all the rows costs
    // nothing on a passing run.
    ASSERT_GE(mappedFileRow(), 0) << [&] {
        std::string rows;
        for (int row = 0; row < ListRowCount(list); ++row) {
            const TModule* module = Form().ModulesPage().ModuleOfRow(row);
            rows += Format("\n%s kind %d at 0x%x", module->Name, static_cast<int>(module->Kind), module->Base);
        }
        return Format("data1 0x%x, data2 0x%x; the rows:", session_->Value("data1"), session_->Value("data2")) + rows;
    }();
    EXPECT_EQ(RowBackground(list, mappedFileRow()), RGB(0, 255, 0));
    EXPECT_EQ(ModuleRow(session_->Value("pagefile")), -1);  // "Show Pagefile regions" is off
    const int fixtureRow = ModuleRow(session_->Value("fixture"));
    ASSERT_GE(fixtureRow, 0);
    // These texts serve twice: against the cells here, and against the copied line further down,
    // when the row has moved but its contents have not.
    const auto texts = views::ModuleRowTexts(*Form().ModulesPage().ModuleOfRow(fixtureRow));
    for (int column = 0; column < views::kModuleColumnCount; ++column)
        EXPECT_EQ(ListItemText(list, fixtureRow, column), texts[static_cast<std::size_t>(column)]);

    // The main image is painted bold, a loaded module in blue.
    const TModule* main = nullptr;
    for (int row = 0; row < ListRowCount(list); ++row)
        if (Form().ModulesPage().ModuleOfRow(row)->IsMainImage) main = Form().ModulesPage().ModuleOfRow(row);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->Name, "scan_target.exe");
    // The text colour cannot be read back from the list, so a draw notice is built by hand and
    // sent to the list's parent, where the control sends its own. The memory device context gives
    // the handler a place to select a font.
    HDC dc = CreateCompatibleDC(nullptr);
    NMLVCUSTOMDRAW draw{};
    draw.nmcd.hdr = {list, static_cast<UINT_PTR>(GetDlgCtrlID(list)), static_cast<UINT>(NM_CUSTOMDRAW)};
    draw.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
    draw.nmcd.hdc = dc;
    // The record travels in the item data, as it does for a real row. The row number in the notice
    // stays 0, so it does not identify the main image.
    draw.nmcd.lItemlParam = reinterpret_cast<LPARAM>(main);
    // This answer tells the list that the font or colours were changed; without it the list would
    // not take them up.
    EXPECT_EQ(SendMessageW(GetParent(list), WM_NOTIFY, draw.nmcd.hdr.idFrom, reinterpret_cast<LPARAM>(&draw)),
              CDRF_NEWFONT);
    EXPECT_EQ(draw.clrText, RGB(0, 0, 255));
    DeleteDC(dc);

    // A kind box re-lists the process without that kind.
    SendMessageW(Page().cbShowFile, BM_CLICK, 0, 0);
    EXPECT_FALSE(IsChecked(Page().cbShowFile));
    // Only the unticked kind may go: the mapped file has no row any more, while the fixture module
    // checked next keeps its row.
    EXPECT_EQ(mappedFileRow(), -1);
    EXPECT_GE(ModuleRow(session_->Value("fixture")), 0);
    SendMessageW(Page().cbShowPageFile, BM_CLICK, 0, 0);
    EXPECT_GE(ModuleRow(session_->Value("pagefile")), 0);
    // Ticks the file kind again, because the copy step below needs the mapped file's row.
    SendMessageW(Page().cbShowFile, BM_CLICK, 0, 0);
    EXPECT_GE(mappedFileRow(), 0);

    // The first click on a text column sorts it ascending, on a number column larger first.
    ClickHeader(list, views::kModuleName);
    const auto names = ColumnTexts(list, views::kModuleName);
    // Neighbours are compared in pairs from row 1 on. Equal names are allowed, since the same name
    // can occur in several rows.
    for (std::size_t row = 1; row < names.size(); ++row)
        EXPECT_LE(views::CompareUpperAscii(names[row - 1], names[row]), 0) << names[row - 1] << " / " << names[row];
    ClickHeader(list, views::kModuleBase);
    const auto bases = ColumnTexts(list, views::kModuleBase);
    for (std::size_t row = 1; row < bases.size(); ++row)
        EXPECT_GE(views::ReadColumnNumber(bases[row - 1]), views::ReadColumnNumber(bases[row]));
    // A second click on the same column turns the order round, so the smallest base comes first.
    // Comparing just the two ends is enough to see the turn.
    ClickHeader(list, views::kModuleBase);
    EXPECT_LE(views::ReadColumnNumber(ColumnTexts(list, views::kModuleBase).front()),
              views::ReadColumnNumber(ColumnTexts(list, views::kModuleBase).back()));

    // Copy: one row on one line without a line end, two rows padded with line ends.
    const int fixture = ModuleRow(session_->Value("fixture"));
    const int data = mappedFileRow();
    SelectOnly(list, {fixture});
    Form().ModulesPage().S2Click();
    const std::string single = ClipboardAnsiText();
    EXPECT_EQ(single, BuildCopyLines(CopyList::Modules, {{texts.begin(), texts.end()}}));
    EXPECT_EQ(single.find("\r\n"), std::string::npos);
    // The clipboard must hold the same line in both text formats, whichever one the receiving
    // program asks for.
    EXPECT_EQ(ClipboardUnicodeText(), ui::Widen(single));
    SelectOnly(list, {fixture, data});
    Form().ModulesPage().S2Click();
    const std::string two = ClipboardAnsiText();
    const std::size_t lineEnd = two.find("\r\n");
    ASSERT_NE(lineEnd, std::string::npos);
    // The second line end must be the last thing in the text. For "ab\r\ncd\r\n" the first is at 2
    // and the search from 4 finds the second at 6; 6 + 2 is the size, 8.
    EXPECT_EQ(two.size(), two.find("\r\n", lineEnd + 2) + 2) << "two lines, each ended";
    // The separator's offset is measured from the start of each line; the second line starts two
    // characters after the first line end. Equal offsets mean that the shorter first cell was
    // filled up with blanks.
    EXPECT_EQ(two.find(" || "), two.find(" || ", lineEnd + 2) - (lineEnd + 2)) << "the first column is padded";
    SelectOnly(list, {fixture});
    Form().ModulesPage().S1Click();
    EXPECT_EQ(ClipboardAnsiText(), Form().ModulesPage().ModuleOfRow(fixture)->Path);

    SelectPage(Controls().pgMain, ui::kPageModules);
    SaveScreenshot(Form().Handle(), L"modules-page-listed");
}

// Opens the context menu from the keyboard and reads its entries while it is open.
struct MenuState {
    // True means that the entry can be chosen. An entry missing from the menu reads as false,
    // because its state comes back with all bits set, the grey one included.
    bool copyPath = false;
    bool nullRegion = false;
    std::wstring referencesCaption;
};
// The timer callback gets no data of the caller's, so the menu to read and the result pass through
// these two globals.
HMENU g_openMenu = nullptr;
MenuState g_menuState;
// Runs inside the menu's own message loop, since an open menu blocks the code that opened it.
// Ending the menu is what lets the test go on; the timer is stopped first so it fires once.
void CALLBACK ReadOpenMenu(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    g_menuState.copyPath = (GetMenuState(g_openMenu, ui::kS1, MF_BYCOMMAND) & MF_GRAYED) == 0;
    g_menuState.nullRegion = (GetMenuState(g_openMenu, ui::kS3, MF_BYCOMMAND) & MF_GRAYED) == 0;
    wchar_t caption[64] = {};
    GetMenuStringW(g_openMenu, ui::kShowCodeReferences1, caption, 64, MF_BYCOMMAND);
    g_menuState.referencesCaption = caption;
    EndMenu();
}

TEST_F(ModulesPageTest, ContextMenuAndCodeReferencesWindow) {
    ListTarget();
    const HWND list = Page().lvModules;
    // The order matters: the rows are selected before the menu is set up for them, and the timer
    // is started before the message that blocks until the menu closes. The old result is cleared,
    // so a menu that never opened cannot pass with the values of the one before.
    const auto openMenu = [&](const std::vector<int>& rows) {
        SelectOnly(list, rows);
        g_openMenu = Form().ModulesPage().Menu();
        g_menuState = {};
        SetTimer(nullptr, 0, 200, ReadOpenMenu);
        SendMessageW(GetParent(list), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(list), -1);
        return g_menuState;
    };
    const int injectedRow = ModuleRow(session_->Value("injected"));
    const int kernelRow = ModuleRowNamed("kernelbase.dll");
    ASSERT_GE(injectedRow, 0);
    const MenuState injected = openMenu({injectedRow});
    EXPECT_TRUE(injected.copyPath);
    EXPECT_TRUE(injected.nullRegion);
    EXPECT_EQ(injected.referencesCaption, L"Show Code References");
    // With two rows selected, the entries meant for a single row must be grey, although the
    // injected row is still among them.
    const MenuState two = openMenu({injectedRow, 0});
    EXPECT_FALSE(two.copyPath);
    EXPECT_FALSE(two.nullRegion);

    // The injected region's references were found by the listing: shown without walking again.
    ui::TfrmRef& references = *ui::frmRef;
    const TModule& region = *Form().ModulesPage().ModuleOfRow(injectedRow);
    ASSERT_NE(region.References, nullptr);
    std::string finalCaption;
    std::size_t finalRows = 0;
    std::string firstTarget;
    // The checks below rely on the window being filled and closed within the click call. The
    // observer therefore collects its values at the last step, while the window is still open, and
    // presses OK itself.
    references.SetStepObserver([&](std::size_t rows, bool complete) {
        if (!complete) return;
        finalCaption = Text(references.Handle());
        finalRows = rows;
        firstTarget = ListItemText(references.List(), 0, 2);
        SaveScreenshot(references.Handle(), L"references-window", true);
        references.btnOkClick();
    });
    SelectOnly(list, {injectedRow});
    Form().ModulesPage().ShowCodeReferences1Click();
    EXPECT_EQ(finalRows, region.References->Count());
    EXPECT_EQ(finalCaption, Format("References for %s  (%d references)", region.Name,
                                   static_cast<std::int32_t>(region.References->Count())));
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(firstTarget.rfind("kernel32.dll", 0), 0u) << firstTarget;
    EXPECT_FALSE(IsWindowVisible(references.Handle()));
    EXPECT_TRUE(IsWindowEnabled(Form().Handle()));

    // A big module: closed after its first step, the filling stops there and
    // the main window answers; opened again, the whole list comes anew.
    ASSERT_GE(kernelRow, 0);
    const MenuState module = openMenu({kernelRow});
    EXPECT_EQ(module.referencesCaption, L"Get Code References");
    bool stillFillingAtClose = false;
    // Closes the window at a step that is not the last and notes that filling was still under way,
    // so the case cannot pass with a list that was already complete.
    references.SetStepObserver([&](std::size_t, bool complete) {
        if (complete) return;
        stillFillingAtClose = references.IsFilling();
        references.btnOkClick();
    });
    SelectOnly(list, {kernelRow});
    Form().ModulesPage().ShowCodeReferences1Click();
    const TModule& kernel = *Form().ModulesPage().ModuleOfRow(kernelRow);
    ASSERT_NE(kernel.References, nullptr);
    // More than 400 references guarantee work left over after the first step of 200 rows.
    // Otherwise the row count checked below would not prove that the filling stopped.
    ASSERT_GT(kernel.References->Count(), 400u);
    EXPECT_TRUE(stillFillingAtClose);
    EXPECT_FALSE(references.IsFilling());
    EXPECT_EQ(references.RowCount(), 200u);
    DWORD_PTR answer = 0;
    // The message does nothing in itself; a result other than 0 means that the window handled it
    // in time.
    EXPECT_NE(SendMessageTimeoutW(Form().Handle(), WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 2000, &answer), 0);

    std::size_t shown = 0;
    references.SetStepObserver([&](std::size_t rows, bool complete) {
        if (!complete) return;
        shown = rows;
        references.btnOkClick();
    });
    Form().ModulesPage().ShowCodeReferences1Click();
    EXPECT_EQ(shown, kernel.References->Count());
    // The observer refers to locals of this test, while the window is reached through a global
    // pointer and can outlive them.
    references.SetStepObserver(nullptr);
}

// The save dialog of "Dump to file...": pictured with the name it offers,
// then given the path the test chose and confirmed.
std::wstring g_dumpPath;
bool g_dialogAnswered = false;
void CALLBACK AnswerSaveDialog(HWND, UINT, UINT_PTR timer, DWORD) {
    const HWND dialog = FindWindowW(L"#32770", L"Dump to file");
    if (dialog == nullptr) return;
    KillTimer(nullptr, timer);
    SaveScreenshot(dialog, L"dump-to-file-dialog", true);
    constexpr int kFileNameCombo = 0x47C;  // cmb13, with an edit inside
    constexpr int kFileNameEdit = 0x480;   // edt1
    const int field = GetDlgItem(dialog, kFileNameCombo) != nullptr ? kFileNameCombo : kFileNameEdit;
    SetDlgItemTextW(dialog, field, g_dumpPath.c_str());
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    g_dialogAnswered = true;
}

std::vector<std::uint8_t> FileBytes(const std::wstring& path) {
    std::ifstream file(std::filesystem::path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The dump the window writes is the one the engine gives (the console
// program's dump command writes the same), beside its clean image and tags.
TEST_F(ModulesPageTest, DumpToFileWritesTheEntryAsTheEngineReadsIt) {
    ListTarget();
    const int row = ModuleRowNamed("scan_fixture.dll");
    ASSERT_GE(row, 0);
    const TModule& module = *Form().ModulesPage().ModuleOfRow(row);
    DumpAllowance allowance(kDefaultDumpAllowance);
    std::string error;
    const auto expected = ReadEntryDump(module, *module.Owner, Form().Env().system, allowance,
                                        views::TagsOf(*module.Owner, module), error);
    ASSERT_TRUE(expected.has_value()) << error;

    ScratchFolder folder;
    g_dumpPath = folder.File(ui::Widen(expected->name));
    g_dialogAnswered = false;
    SelectOnly(Page().lvModules, {row});
    SetTimer(nullptr, 0, 200, AnswerSaveDialog);
    Form().ModulesPage().DumpToFile1Click();
    ASSERT_TRUE(g_dialogAnswered);

    EXPECT_EQ(FileBytes(g_dumpPath), expected->memory);
    const std::wstring stem = g_dumpPath.substr(0, g_dumpPath.size() - 4);
    EXPECT_EQ(FileBytes(stem + L".clean.dll"), expected->clean);
    EXPECT_EQ(FileBytes(g_dumpPath + L".tags").size(), expected->tags.size());
    EXPECT_EQ(StatusText(Controls().sbar), "Dumped scan_fixture.dll to " + ui::Narrow(g_dumpPath));
    bool logged = false;
    for (const std::string& line : RichEditLines(Controls().reReport))
        logged = logged || line.find("Dumped scan_fixture.dll: " + ui::Narrow(g_dumpPath)) != std::string::npos;
    EXPECT_TRUE(logged);
    SaveScreenshot(Form().Handle(), L"modules-page-dumped");
}

TEST_F(ModulesPageTest, AProcessThatEndedBeforeItsListingGivesAnErrorAndNoRows) {
    // Lists the living target first, so there are rows that the refresh and the failed listing
    // have to clear away.
    ListTarget();
    auto child = ChildProcess::Start(L"memory_target.exe");
    ASSERT_TRUE(child.has_value());
    // The first line from the child shows that it is up and running before the process list is
    // read again.
    ASSERT_TRUE(child->ReadLine(kStartTimeout).has_value());
    Form().ModulesPage().btnRefreshClick();
    EXPECT_EQ(ListRowCount(Page().lvModules), 0);  // the rows of the old records are gone
    const int row = ProcessRow(child->Id());
    ASSERT_GE(row, 0);
    // Ended only after its row exists, so the list still offers a process that is gone.
    // Termination finishes some time after the call, hence the wait on the next line.
    TerminateProcess(child->Handle(), 0);
    ASSERT_TRUE(child->WaitForExit(std::chrono::seconds(30)).has_value());

    SelectProcess(row);
    EXPECT_EQ(ListRowCount(Page().lvModules), 0);
    EXPECT_EQ(StatusText(Controls().sbar), "[Error] Can't retrieve basic module list.");
    // The failed listing must clear the busy state too, not just the successful one.
    EXPECT_FALSE(ui::Busy);
}

}  // namespace
}  // namespace corvalent::testing
