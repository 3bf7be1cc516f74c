// Every caption of every page fits its control in the font actually in use,
// at 96, 120 and 144 DPI, and no control runs past its page.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "gui/ui_fixture.h"
#include "gui/window_capture.h"
#include "ui/dpi.h"

namespace corvalent::testing {
namespace {

using CaptionFitTest = ProgramTest;

// The buffer starts zeroed, so a failed call yields an empty string, and a class name longer than
// 63 characters would be cut.
std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

std::wstring TextOf(HWND window) {
    // One element more than the reported length leaves room for the terminator that GetWindowTextW
    // writes. The resize then cuts the string to the characters really copied, so a control
    // without text gives an empty string.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

int TextWidthIn(HWND control, const std::wstring& text) {
    HDC dc = GetDC(control);
    // A fresh window DC carries the default font, so the control's own font must be selected
    // before measuring. The earlier object goes back in before the DC is released.
    const auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    const HGDIOBJ previous = SelectObject(dc, font);
    SIZE extent{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    SelectObject(dc, previous);
    ReleaseDC(control, dc);
    return extent.cx;
}

// The pixels a control needs beside its text: a check box's box and gap, a
// group box's corner before its caption, a push button's edges.
int PaddingOf(HWND control, UINT dpi) {
    if (ClassOf(control) != L"Button") return 0;
    // The button kind is a number held in the low style bits, not a set of flags, so the other
    // bits are masked off before comparing with ==.
    const LONG style = GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK;
    if (style == BS_AUTOCHECKBOX || style == BS_CHECKBOX) return ui::ScaleToDpi(17, dpi);
    if (style == BS_GROUPBOX) return ui::ScaleToDpi(12, dpi);
    return ui::ScaleToDpi(8, dpi);
}

void ExpectEveryCaptionFits(HWND page, UINT dpi) {
    RECT pageRect{};
    GetWindowRect(page, &pageRect);
    for (HWND control = GetWindow(page, GW_CHILD); control != nullptr; control = GetWindow(control, GW_HWNDNEXT)) {
        // A child of a hidden page also counts as invisible. The caller must therefore select the
        // page first, or this loop would skip every control and check nothing.
        if (!IsWindowVisible(control)) continue;
        RECT rect{};
        GetWindowRect(control, &rect);
        const std::wstring text = TextOf(control);
        SCOPED_TRACE(::testing::Message() << "DPI " << dpi << ": " << ClassOf(control) << " \"" << std::string(text.begin(), text.end()) << "\"");
        // Both rectangles are in screen coordinates, so the edges compare directly. This stands
        // before the class filter below, so lists and edit fields are held to the page's edge too.
        EXPECT_LE(rect.right, pageRect.right) << "runs past its page";
        const std::wstring kind = ClassOf(control);
        if (text.empty() || (kind != L"Button" && kind != L"Static")) continue;
        EXPECT_LE(TextWidthIn(control, text) + PaddingOf(control, dpi), rect.right - rect.left) << "caption cut";
    }
}

TEST_F(CaptionFitTest, NoCaptionIsCutAt96And120And144Dpi) {
    Start();
    const auto& c = Controls();
    for (const UINT dpi : {96u, 120u, 144u}) {
        const UINT old = Form().Fonts().Dpi();
        if (dpi != old) {
            RECT window{};
            GetWindowRect(Form().Handle(), &window);
            // The new size is scaled from the DPI now in force, not from 96: going from 120 to
            // 144, a window 1000 pixels wide is offered 1200.
            RECT suggested{window.left, window.top,
                           window.left + MulDiv(window.right - window.left, static_cast<int>(dpi), static_cast<int>(old)),
                           window.top + MulDiv(window.bottom - window.top, static_cast<int>(dpi), static_cast<int>(old))};
            // Windows packs the new DPI into both words of wParam. The message is sent, not
            // posted, so the window's handler has returned before the first caption is measured.
            SendMessageW(Form().Handle(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
        }
        for (int page = 0; page < ui::kPageCount; ++page) {
            SelectPage(c.pgMain, page);
            ExpectEveryCaptionFits(c.pages[page], dpi);
        }
        SelectPage(c.pgMain, ui::kPageModules);
        SaveScreenshot(Form().Handle(), L"modules-page-" + std::to_wstring(dpi) + L"dpi");
    }
}

}  // namespace
}  // namespace corvalent::testing
