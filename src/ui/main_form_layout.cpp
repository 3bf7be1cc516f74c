// Placing the main window's controls: anchoring at every size and DPI, the
// pages on the page control, and the height rule of the disassembler page.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <iterator>

#include "ui/dpi.h"
#include "ui/form_resize.h"
#include "ui/main_form.h"
#include "ui/main_pages.h"

namespace corvalent::ui {
namespace {

constexpr int kDesignOuterHeight = kDesignOuterSize.cy;
// At the design height both views of the disassembler page are this high, so with the gap they
// take 177 + 10 + 177 = 364 design pixels.
constexpr int kDesignViewHeight = 177;
constexpr int kDesignGap = 10;

// Starts from the current widths, so columns the user has resized keep their proportions: 200
// pixels at 96 DPI are requested as 300 at 144. A list without a header counts as having no
// columns.
void RescaleColumns(HWND list, UINT oldDpi, UINT newDpi) {
    const HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    const int columns = header != nullptr ? static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
    for (int column = 0; column < columns; ++column) {
        const int width = static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column), 0));
        SendMessageW(list, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(column),
                     MulDiv(width, static_cast<int>(newDpi), static_cast<int>(oldDpi)));
    }
}

// Window class names ignore case, hence the comparison without it. A name too long for the buffer
// is cut off and simply does not match.
bool IsListView(HWND window) {
    wchar_t name[32] = {};
    GetClassNameW(window, name, static_cast<int>(std::size(name)));
    return lstrcmpiW(name, WC_LISTVIEWW) == 0;
}

}  // namespace

// Each view gets half of what the window has gained or lost against its design height. Unscaled,
// an outer height of 589 gives 177 + (589 - 489) / 2 = 227 for each; at 100 the sum is 177 - 194,
// which is raised to 0.
DisassemblerHeights SplitDisassemblerPage(int outerHeight, UINT dpi) {
    const int half = (outerHeight - ScaleToDpi(kDesignOuterHeight, dpi)) / 2;  // truncated towards zero
    const int height = std::max(0, half + ScaleToDpi(kDesignViewHeight, dpi));
    return {height, ScaleToDpi(kDesignGap, dpi), height};
}

// The order matters: the status bar settles first because its height limits the form's area, the
// form's layout then places the page control, and the pages take their size from that. FormResize
// comes last because it replaces the heights the layout gave the disassembler's two views.
void TfrmMain::ArrangeAll() {
    if (!arranged_ || window_ == nullptr) return;
    const UINT dpi = fonts_->Dpi();
    RECT client;
    GetClientRect(window_, &client);
    SendMessageW(controls_.sbar, WM_SIZE, 0, 0);  // the status bar docks itself at the bottom
    RECT bar{};
    GetWindowRect(controls_.sbar, &bar);
    const int barHeight = IsWindowVisible(controls_.sbar) ? bar.bottom - bar.top : 0;
    layout_.Arrange(nodes_.form, {0, 0, client.right, std::max(0L, client.bottom - barHeight)}, dpi);

    RECT display = layout_.Placed(nodes_.pgMain);
    // With FALSE the message turns the tab control's window rectangle into the area below its
    // tabs, where the pages go.
    SendMessageW(controls_.pgMain, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&display));
    const int width = std::max(0L, display.right - display.left);
    const int height = std::max(0L, display.bottom - display.top);
    // Hidden pages are arranged too, so ShowPage has only to show one and hide the rest.
    for (int page = 0; page < kPageCount; ++page) {
        SetWindowPos(controls_.pages[page], nullptr, display.left, display.top, width, height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        layout_.Arrange(nodes_.pages[page], {0, 0, width, height}, dpi);
    }
    FormResize();
}

// Left and right edges and the list's top come from the layout, so Arrange must have run for this
// page. The heights follow the outer window height, and the dump starts where the list and the gap
// end: a list at 8 that is 177 high puts it at 195.
void TfrmMain::FormResize() {
    RECT outer;
    GetWindowRect(window_, &outer);
    const DisassemblerHeights heights = SplitDisassemblerPage(outer.bottom - outer.top, fonts_->Dpi());
    const DisasmPageControls& page = disasmPage_->Controls();
    const RECT list = layout_.Placed(page.lvDisasmNode);
    const RECT dump = layout_.Placed(page.HexDumpNode);
    const int dumpTop = list.top + heights.listHeight + heights.gap;
    SetWindowPos(page.lvDisasm, nullptr, list.left, list.top, list.right - list.left, heights.listHeight,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowPos(page.HexDump, nullptr, dump.left, dumpTop, dump.right - dump.left, heights.dumpHeight,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// An index outside the range, such as the -1 of a tab control without a selection, hides all
// pages. SW_SHOWNA shows the page without activating it.
void TfrmMain::ShowPage(int index) {
    for (int page = 0; page < kPageCount; ++page)
        ShowWindow(controls_.pages[page], page == index ? SW_SHOWNA : SW_HIDE);
}

void TfrmMain::OnDpiChanged(UINT dpi, const RECT& suggested) {
    const UINT oldDpi = fonts_->Dpi();
    if (dpi == 0 || dpi == oldDpi) return;
    auto fonts = std::make_unique<FontSet>(dpi);
    for (const FontedControl& control : fonted_) {
        SendMessageW(control.window, WM_SETFONT, reinterpret_cast<WPARAM>(fonts->Get(control.role)), TRUE);
        if (IsListView(control.window)) RescaleColumns(control.window, oldDpi, dpi);
    }
    fonts_ = std::move(fonts);  // the old fonts go only after no control uses them
    FitCaptions(layout_, fonted_, *fonts_);
    // Text does not scale exactly with the DPI: the window keeps room for the captions.
    const int width = std::max<int>(suggested.right - suggested.left, ScaleToDpi(kDesignOuterSize.cx + Overflow(), dpi));
    SetWindowPos(window_, nullptr, suggested.left, suggested.top, width, suggested.bottom - suggested.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    // Called directly because a SetWindowPos that leaves the size unchanged brings no WM_SIZE,
    // while the controls still need their places for the new DPI.
    ArrangeAll();
}

}  // namespace corvalent::ui
