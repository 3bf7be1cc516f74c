// The main window as the program creates and shows it: caption, pages, the
// first log lines, the process list, the disassembler page's height rule,
// "Refresh Processlist" and the credits dialog.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <regex>
#include <string>

#include "core/format.h"
#include "gui/ui_fixture.h"
#include "gui/window_capture.h"
#include "target/host_checks.h"
#include "ui/wide_text.h"

namespace corvalent::testing {
namespace {

// Reads one tab's caption as narrow text, so that it can be compared with plain string literals.
// The control writes into the caller's buffer, whose size is given in characters; the buffer
// starts zeroed, so a failed query gives an empty string.
std::string TabText(HWND pageControl, int index) {
    wchar_t buffer[64] = {};
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = buffer;
    item.cchTextMax = static_cast<int>(std::size(buffer));
    SendMessageW(pageControl, TCM_GETITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
    return ui::Narrow(buffer);
}

int RowCount(HWND list) { return static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

// Returns the value the program attached to the row; for the process list that is the address of
// the row's TProcess record. A failed query gives 0, because the item starts zeroed.
LPARAM RowData(HWND list, int row) {
    LVITEMW item{};
    item.mask = LVIF_PARAM | LVIF_IMAGE;
    item.iItem = row;
    SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    return item.lParam;
}

int RowImage(HWND list, int row) {
    LVITEMW item{};
    item.mask = LVIF_IMAGE;
    item.iItem = row;
    SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    return item.iImage;
}

// Outer height in pixels, borders included. It can be read for a hidden window too, which the
// resizing test needs, as it never selects the disassembler page.
int Height(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect.bottom - rect.top;
}

using MainWindowTest = ProgramTest;

TEST_F(MainWindowTest, StartUpCompletesCaptionPagesAndFirstLogLines) {
    Start();
    const auto& c = Controls();
    wchar_t className[32] = {};
    GetClassNameW(Form().Handle(), className, 32);
    EXPECT_STREQ(className, L"TfrmMain");
    // This lane runs the x86_64 build: a 64-bit program, with no WOW64 state to report.
    EXPECT_EQ(Text(Form().Handle()), "Corvalent BETA  0.9 | Running on " + OsVersionText + " {x64}");

    const char* captions[] = {"Modules", "Usermode Hooks", "Disassembler", "Class-Instance-Browser", "Log",
                              "GlobalOptions"};
    // Fatal on a mismatch, because the loop below uses fixed indexes 0 to 5 for the captions and
    // the page windows.
    ASSERT_EQ(SendMessageW(c.pgMain, TCM_GETITEMCOUNT, 0, 0), 6);
    for (int page = 0; page < 6; ++page) {
        SCOPED_TRACE(page);
        EXPECT_EQ(TabText(c.pgMain, page), captions[page]);
        // A child counts as visible only if its parents are too, so page 0 also proves that the
        // main window itself is on screen.
        EXPECT_EQ(IsWindowVisible(c.pages[page]) != FALSE, page == 0);
    }

    const auto lines = RichEditLines(c.reReport);
    ASSERT_GE(lines.size(), 2u);
    const std::regex stamp(R"(\[\d\d:\d\d:\d\d\] .*)");
    for (int line = 0; line < 2; ++line) EXPECT_TRUE(std::regex_match(lines[line], stamp)) << lines[line];
    // The stamp takes 11 characters, as in "[12:34:56] ", two brackets, eight for the time and a
    // blank, so the message starts at index 11.
    EXPECT_EQ(lines[0].substr(11), "Corvalent is running on: " + OsVersionText);
    EXPECT_EQ(lines[1].substr(11), "SeDebugPrivilege acquired!");
    const CHARFORMAT2W notice = RichEditLineFormat(c.reReport, 0);
    EXPECT_EQ(notice.crTextColor, RGB(0, 0, 255));
    EXPECT_EQ(notice.dwEffects & CFE_BOLD, 0u);
    // Rich edit heights are in twips, twenty to a point: 160 is 8 points.
    EXPECT_EQ(notice.yHeight, 160);
    EXPECT_STREQ(notice.szFaceName, L"MS Sans Serif");
    EXPECT_EQ(RichEditLineFormat(c.reReport, 1).crTextColor, RGB(0, 128, 0));
    for (const auto& line : lines) EXPECT_EQ(line.find("[-Hint-]"), std::string::npos) << line;
    EXPECT_EQ(StatusText(c.sbar), "Idle");
}

TEST_F(MainWindowTest, ProcessRowsShowEveryOtherProcessWithItsIcon) {
    Start();
    const HWND list = ModulesControls().lvProcesses;
    const TProcList& processes = Run().Context().ProcList;
    ASSERT_GT(processes.Count(), 0u);
    ASSERT_EQ(RowCount(list), static_cast<int>(processes.Count()));
    const auto images = reinterpret_cast<HIMAGELIST>(SendMessageW(list, LVM_GETIMAGELIST, LVSIL_SMALL, 0));
    ASSERT_NE(images, nullptr);
    // Row n must belong to record n, so the list has to keep the order of ProcList.
    for (int row = 0; row < RowCount(list); ++row) {
        const TProcess& process = processes.Items(static_cast<std::size_t>(row));
        SCOPED_TRACE(process.Name);
        EXPECT_NE(process.Pid, GetCurrentProcessId());
        EXPECT_EQ(ListItemText(list, row), Format("[%d] %s", process.Pid, process.Name));
        // The row holds the record's address and not a copy, so records must not move or go away
        // while their rows exist.
        EXPECT_EQ(RowData(list, row), reinterpret_cast<LPARAM>(&process));
        EXPECT_EQ(RowImage(list, row), process.IconIndex);
        EXPECT_LT(process.IconIndex, ImageList_GetImageCount(images));
    }
}

TEST_F(MainWindowTest, UnreadableProcessRowIsPaintedRed) {
    Start();
    const HWND list = ModulesControls().lvProcesses;
    TProcList& processes = Run().Context().ProcList;
    ASSERT_GE(processes.Count(), 2u);
    // Both flags are set by hand, so the result does not depend on which processes this machine
    // lets the program read.
    processes.Items(0).CanRead = false;
    processes.Items(1).CanRead = true;
    // Changing a record repaints nothing. The list is invalidated and then painted at once, before
    // its picture is taken.
    InvalidateRect(list, nullptr, TRUE);
    UpdateWindow(list);
    const Picture picture = CaptureWindow(list);
    RECT listRect{};
    GetWindowRect(list, &listRect);
    for (const int row : {0, 1}) {
        RECT rowRect{};
        // The message takes the wanted part of the row from the left field and then overwrites the
        // whole rectangle with the answer.
        rowRect.left = LVIR_LABEL;
        SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&rowRect));
        // The row comes in client coordinates and is moved to the screen as two points. Taking off
        // the list's own screen position then gives picture coordinates: a row ending at 300 in a
        // list starting at 100 is probed at 300 - 100 - 6 = 194.
        MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&rowRect), 2);
        // A point near the row's right end, clear of its text.
        const int x = rowRect.right - listRect.left - 6;
        const int y = (rowRect.top + rowRect.bottom) / 2 - listRect.top;
        // One comparison covers both rows: row 0 must be red and row 1 must not be.
        EXPECT_EQ(picture.At(x, y) == RGB(255, 0, 0), row == 0) << "row " << row;
    }
    EXPECT_EQ(Text(ModulesControls().lbNoReadWrite), "No access");
}

TEST_F(MainWindowTest, RefreshProcesslistRebuildsTheListWithNothingSelected) {
    Start();
    const auto& c = ModulesControls();
    LVITEMW selected{};
    selected.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    selected.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(c.lvProcesses, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&selected));
    // The label and both buttons are put into a used state by hand, so the checks after the
    // refresh cannot pass on leftover start-up values.
    SetWindowTextW(c.lbProc, L"[1] somewhere.exe");
    EnableWindow(c.btnRescan, TRUE);
    EnableWindow(c.btnScanProcess, TRUE);

    SendMessageW(c.btnRefresh, BM_CLICK, 0, 0);

    EXPECT_EQ(RowCount(c.lvProcesses), static_cast<int>(Run().Context().ProcList.Count()));
    EXPECT_EQ(SendMessageW(c.lvProcesses, LVM_GETSELECTEDCOUNT, 0, 0), 0);
    EXPECT_EQ(Text(c.lbProc), "<>");
    EXPECT_FALSE(IsWindowEnabled(c.btnRescan));
    EXPECT_FALSE(IsWindowEnabled(c.btnScanProcess));
    EXPECT_EQ(RowCount(c.lvModules), 0);
}

TEST_F(MainWindowTest, ResizingSplitsTheChangeBetweenDisassemblyAndHexView) {
    Start();
    const auto& c = Form().DisasmPage().Controls();
    struct Case {
        int outerHeight;
        int viewHeight;
    };
    // Each view takes half of the change from the base height 489, rounded toward zero: 101 more
    // gives 177 + 50, 101 less gives 177 - 50, and 1 more gives nothing. The last step follows the
    // smallest window, so a rule that added up rounded steps would show there.
    for (const Case& step : {Case{489, 177}, Case{489 + 101, 227}, Case{489 - 101, 127}, Case{489 + 1, 177}}) {
        SCOPED_TRACE(step.outerHeight);
        SetWindowPos(Form().Handle(), nullptr, 0, 0, 744, step.outerHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        EXPECT_EQ(Height(c.lvDisasm), step.viewHeight);
        EXPECT_EQ(Height(c.HexDump), step.viewHeight);
        RECT list{};
        RECT dump{};
        GetWindowRect(c.lvDisasm, &list);
        GetWindowRect(c.HexDump, &dump);
        EXPECT_EQ(dump.top - list.bottom, 10);
    }
}

// Kept outside the test because a timer callback has no parameter for passing data of one's own.
std::vector<std::string> creditsSeen;

// Runs inside the dialog's own message loop while the test waits in the button click. It does
// nothing until the dialog exists, then stops its timer so the texts are collected once. OK is
// posted and not sent, so the dialog closes after this callback has returned.
void CALLBACK CloseCreditsDialog(HWND, UINT, UINT_PTR timer, DWORD) {
    const HWND dialog = FindWindowW(L"#32770", L"Credits");
    if (dialog == nullptr) return;
    KillTimer(nullptr, timer);
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        creditsSeen.push_back(Text(child));
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
}

TEST_F(MainWindowTest, CreditsButtonShowsTheCreditsUntilOk) {
    Start();
    creditsSeen.clear();
    // Must be set before the click, which blocks. Without a window the system picks the timer's
    // id, so the returned value is the one to stop.
    const UINT_PTR timer = SetTimer(nullptr, 0, 50, CloseCreditsDialog);
    SendMessageW(Controls().Button1, BM_CLICK, 0, 0);  // returns once the modal dialog is closed
    // Covers the case where no dialog appeared and the callback never stopped the timer itself.
    KillTimer(nullptr, timer);
    // Fatal, because front and back need at least one element.
    ASSERT_FALSE(creditsSeen.empty());
    EXPECT_NE(creditsSeen.front().find("Corvalent"), std::string::npos);
    EXPECT_EQ(creditsSeen.back(), "OK");
    EXPECT_EQ(FindWindowW(L"#32770", L"Credits"), nullptr);
}

TEST_F(MainWindowTest, ReferencesWindowWaitsHidden) {
    Start();
    const HWND references = Run().ReferencesHandle();
    // The window has to exist from the start, before anything asks for references.
    ASSERT_NE(references, nullptr);
    wchar_t className[32] = {};
    GetClassNameW(references, className, 32);
    EXPECT_STREQ(className, L"TfrmRef");
    EXPECT_EQ(Text(references), "References");
    EXPECT_FALSE(IsWindowVisible(references));
}

}  // namespace
}  // namespace corvalent::testing
