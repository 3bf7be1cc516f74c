/*
 * Turns log calls into changes of the rich-text view and the status bar. The public LogView
 * methods post closures to the UI queue, and the private Append does the rich-edit work when its
 * closure runs there. Append moves the selection to write, so it first notes selection and scroll
 * position.
 */
#include "ui/log_view.h"

#include <commctrl.h>
#include <richedit.h>

#include <cwchar>

#include "ui/wide_text.h"

namespace corvalent::ui {
namespace {

// The log's colour has red in the high byte, COLORREF has it in the low one: 0xFF8000 becomes
// 0x0080FF.
COLORREF ToColorRef(LogColor color) {
    const auto rgb = static_cast<std::uint32_t>(color);
    return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

LONG TextLength(HWND richEdit) {
    GETTEXTLENGTHEX request{GTL_DEFAULT, 1200};  // characters, a paragraph end counting as one
    return static_cast<LONG>(SendMessageW(richEdit, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&request), 0));
}

// A view without a scroll bar counts as being at the end. With nMax 1000 and nPage 200, position
// 800 is the end and 700 is not.
bool ScrolledToEnd(HWND richEdit) {
    SCROLLINFO info{};
    info.cbSize = sizeof(info);
    info.fMask = SIF_ALL;
    if (!GetScrollInfo(richEdit, SB_VERT, &info)) return true;
    return info.nPage == 0 || info.nPos + static_cast<int>(info.nPage) >= info.nMax;
}

}  // namespace

LogView::LogView(UiQueue& queue, HWND richEdit, HWND statusBar)
    : queue_(queue), richEdit_(richEdit), statusBar_(statusBar) {}

void LogView::AppendLine(const LogLine& line) {
    // The line is captured by value because the caller's object may be gone when the closure runs.
    queue_.Post([this, line] { Append(line); });
}

void LogView::SetStatusText(const std::string& text) {
    queue_.Post([this, wide = Widen(text)] { ShowStatusText(statusBar_, wide); });
}

void LogView::ClearLog() {
    queue_.Post([this] { SetWindowTextW(richEdit_, L""); });
}

void LogView::Append(const LogLine& line) {
    const bool followEnd = ScrolledToEnd(richEdit_);
    CHARRANGE kept{};
    SendMessageW(richEdit_, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&kept));

    const LONG end = TextLength(richEdit_);
    CHARRANGE atEnd{end, end};
    SendMessageW(richEdit_, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&atEnd));
    CHARFORMAT2W format{};
    format.cbSize = sizeof(format);
    format.dwMask = CFM_COLOR | CFM_FACE | CFM_SIZE | CFM_BOLD;
    format.dwEffects = line.bold ? CFE_BOLD : 0;
    format.crTextColor = ToColorRef(line.color);
    format.yHeight = LogLine::kPointSize * 20;  // twips
    const std::wstring face = Widen(LogLine::kFace);
    std::wcsncpy(format.szFaceName, face.c_str(), LF_FACESIZE - 1);
    // With an empty selection this sets the format for text inserted next at that point.
    SendMessageW(richEdit_, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    const std::wstring text = Widen(line.text) + L"\r\n";
    SendMessageW(richEdit_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));

    // A bare caret at the old end is left to move on with the log. Other selections are restored,
    // and their positions still hold because text was added only behind them.
    const bool hadSelection = kept.cpMin != kept.cpMax || kept.cpMin != end;
    if (hadSelection) SendMessageW(richEdit_, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&kept));
    if (followEnd) SendMessageW(richEdit_, WM_VSCROLL, SB_BOTTOM, 0);
}

void ShowStatusText(HWND statusBar, const std::wstring& text) {
    SendMessageW(statusBar, SB_SETTEXTW, SBT_NOBORDERS, reinterpret_cast<LPARAM>(text.c_str()));  // panel 0
}

}  // namespace corvalent::ui
