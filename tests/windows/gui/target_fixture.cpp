/*
 * Finds rows in the program's process and module lists, selects them, reads their look and texts,
 * and answers the message boxes a test provokes. SetUp needs the shared scan target session ready
 * before it starts the program. ListTarget then goes from the target's process id to its row,
 * selects that row and expects modules to be listed. The answers wait in a queue shared with a
 * timer of this thread, so AnswerMessageBoxes has to be called before the action that opens a box.
 */
#include "gui/target_fixture.h"

#include <deque>
#include <map>
#include <tuple>

#include "ui/list_view.h"
#include "views/list_order.h"

namespace corvalent::testing {
namespace {

std::deque<int> g_answers;
HWND g_answeredBox = nullptr;  // a box answered, which may take a moment to go

// Returning FALSE ends the enumeration, so one timer tick answers at most one box. A hidden
// dialog, or the one answered last, is passed over.
BOOL CALLBACK AnswerIfMessageBox(HWND window, LPARAM) {
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    if (std::wstring(name) != L"#32770" || !IsWindowVisible(window) || window == g_answeredBox) return TRUE;
    PostMessageW(window, WM_COMMAND, static_cast<WPARAM>(g_answers.front()), 0);
    g_answers.pop_front();
    g_answeredBox = window;
    return FALSE;
}

void CALLBACK AnswerWhenShown(HWND, UINT, UINT_PTR timer, DWORD) {
    // AnswerIfMessageBox takes the front of the queue unchecked, so an empty queue must stop here.
    // The tick after the last answer is the one that ends the timer.
    if (g_answers.empty()) {
        KillTimer(nullptr, timer);
        return;
    }
    // Windows reuses window handles: a closed box has to be forgotten, or a later box with the
    // same handle would be skipped.
    if (g_answeredBox != nullptr && !IsWindow(g_answeredBox)) g_answeredBox = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), AnswerIfMessageBox, 0);
}

}  // namespace

void TargetProgramTest::SetUp() {
    ProgramTest::SetUp();
    session_ = &ScanTargetSession::Hooked();
    ASSERT_TRUE(session_->Ready());
    Start();
}

int TargetProgramTest::ProcessRow(DWORD pid) {
    for (int row = 0; row < ListRowCount(Page().lvProcesses); ++row) {
        const auto* process = reinterpret_cast<const TProcess*>(ui::RowData(Page().lvProcesses, row));
        if (process != nullptr && process->Pid == pid) return row;
    }
    return -1;
}

void TargetProgramTest::SelectProcess(int row) {
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(Page().lvProcesses, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&state));
}

void TargetProgramTest::ListTarget() {
    const int row = ProcessRow(session_->Pid());
    ASSERT_GE(row, 0);
    SelectProcess(row);
    ASSERT_GT(ListRowCount(Page().lvModules), 0);
}

int TargetProgramTest::ModuleRow(std::uint64_t base) {
    for (int row = 0; row < ListRowCount(Page().lvModules); ++row)
        if (const TModule* module = Form().ModulesPage().ModuleOfRow(row); module != nullptr && module->Base == base)
            return row;
    return -1;
}

int TargetProgramTest::ModuleRowNamed(const std::string& name) {
    for (int row = 0; row < ListRowCount(Page().lvModules); ++row)
        if (views::CompareUpperAscii(Form().ModulesPage().ModuleOfRow(row)->Name, name) == 0) return row;
    return -1;
}

void SelectOnly(HWND list, const std::vector<int>& rows) {
    LVITEMW none{};
    none.stateMask = LVIS_SELECTED;
    // Row -1 applies the state to every item, which clears the old selection before the wanted
    // rows are added.
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
    for (const int row : rows) {
        LVITEMW state{};
        state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        state.state = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&state));
    }
}

COLORREF RowBackground(HWND list, int row) {
    // The row must be scrolled into view and painted first, since its colour is read from a
    // picture of the list.
    SendMessageW(list, LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), FALSE);
    UpdateWindow(list);
    RECT bounds{LVIR_BOUNDS, 0, 0, 0};
    SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&bounds));
    const int width = static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0));
    // The colour most of the row's first cell shows along a line through it:
    // its text covers only part of it.
    const Picture picture = CaptureWindow(list);
    std::map<COLORREF, int> counts;
    for (int x = 2; x < width - 2; ++x) ++counts[picture.At(x, (bounds.top + bounds.bottom) / 2)];
    COLORREF most = 0;
    int seen = 0;
    // The map runs in ascending colour order and a later colour needs a strictly higher count, so
    // a tie goes to the smaller value.
    for (const auto& [colour, count] : counts)
        if (count > seen) std::tie(most, seen) = std::tie(colour, count);
    return most;
}

void ClickHeader(HWND list, int column) {
    NMLISTVIEW click{};
    click.hdr.hwndFrom = list;
    click.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(list));
    click.hdr.code = LVN_COLUMNCLICK;
    click.iItem = -1;
    click.iSubItem = column;
    SendMessageW(GetParent(list), WM_NOTIFY, click.hdr.idFrom, reinterpret_cast<LPARAM>(&click));
}

std::vector<std::string> ColumnTexts(HWND list, int column) {
    std::vector<std::string> texts;
    for (int row = 0; row < ListRowCount(list); ++row) texts.push_back(ListItemText(list, row, column));
    return texts;
}

void AnswerMessageBoxes(std::vector<int> buttons) {
    g_answers.assign(buttons.begin(), buttons.end());
    g_answeredBox = nullptr;
    // A timer without a window calls back through message dispatch, so it keeps firing inside a
    // message box's own loop while the caller is blocked there.
    SetTimer(nullptr, 0, 100, AnswerWhenShown);
}

}  // namespace corvalent::testing
