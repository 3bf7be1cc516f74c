#pragma once
// The program's window with the hooking scan target running beside it: the
// target's process row, its listing, and the rows of the window's lists.

#include <windows.h>
#include <commctrl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gui/ui_fixture.h"
#include "gui/window_capture.h"
#include "scan_target_session.h"

namespace corvalent::testing {

class TargetProgramTest : public ProgramTest {
protected:
    void SetUp() override;

    const ui::ModulesPageControls& Page() { return ModulesControls(); }
    // The target's row in the process list; -1 when it is not listed.
    int ProcessRow(DWORD pid);
    // Selects a process row as a click does; its listing runs before this returns.
    void SelectProcess(int row);
    // Lists the scan target on the modules page.
    void ListTarget();
    // The module row of the entry at `base`, or named `name`; -1 when there is none.
    int ModuleRow(std::uint64_t base);
    int ModuleRowNamed(const std::string& name);

    ScanTargetSession* session_ = nullptr;
};

// Selects exactly these rows of the list.
void SelectOnly(HWND list, const std::vector<int>& rows);
// The background of a row as the list paints it (the colour most of its first cell shows).
COLORREF RowBackground(HWND list, int row);
// Sends the list's parent the notification of a click on a column header.
void ClickHeader(HWND list, int column);
// The texts of one column, top to bottom.
std::vector<std::string> ColumnTexts(HWND list, int column);
// Answers the next message boxes this thread shows, in order, with these
// buttons (IDYES, IDNO, IDOK).
void AnswerMessageBoxes(std::vector<int> buttons);

}  // namespace corvalent::testing
