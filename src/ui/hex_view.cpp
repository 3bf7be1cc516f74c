#include "ui/hex_view.h"

#include <algorithm>
#include <memory>
#include <string>

#include "ui/win_handles.h"
#include "ui/window_class.h"

namespace corvalent::ui {
namespace {

constexpr COLORREF kDifferentByte = RGB(255, 0, 0);
constexpr int kMargin = 4;

std::wstring Hex(std::uint64_t value, int digits) {
    std::wstring text(static_cast<std::size_t>(digits), L'0');
    for (int i = digits - 1; i >= 0 && value != 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = L"0123456789ABCDEF"[value & 0xF];
    return text;
}

}  // namespace

bool THexView::Register(HINSTANCE instance) {
    WNDCLASSEXW windowClass = PlainWindowClass(instance, kClassName, WindowProc);
    windowClass.hbrBackground = nullptr;  // painted whole in WM_PAINT
    windowClass.style |= CS_HREDRAW | CS_VREDRAW;
    return EnsureWindowClass(windowClass);
}

THexView* THexView::Of(HWND window) {
    wchar_t name[32] = {};
    GetClassNameW(window, name, 32);
    if (std::wstring(name) != kClassName) return nullptr;
    return reinterpret_cast<THexView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

void THexView::SetData(std::span<const std::uint8_t> bytes, std::uint64_t firstAddress, bool addresses64,
                       std::span<const std::uint8_t> clean) {
    bytes_.assign(bytes.begin(), bytes.end());
    differs_.assign(bytes_.size(), false);
    for (std::size_t i = 0; i < bytes_.size() && i < clean.size(); ++i) differs_[i] = bytes_[i] != clean[i];
    firstAddress_ = firstAddress;
    addresses64_ = addresses64;
    caret_ = selectionStart_ = selectionEnd_ = anchor_ = topLine_ = 0;
    UpdateScrollBar();
    InvalidateRect(window_, nullptr, FALSE);
}

void THexView::SetCaret(std::size_t position) {
    caret_ = std::min(position, bytes_.empty() ? 0 : bytes_.size() - 1);
    anchor_ = caret_;
    const std::size_t line = caret_ / kBytesPerLine;
    const auto visible = static_cast<std::size_t>(std::max(1, VisibleLines()));
    if (line < topLine_) ScrollTo(line);
    else if (line >= topLine_ + visible) ScrollTo(line + 1 - visible);
    InvalidateRect(window_, nullptr, FALSE);
}

void THexView::SetSelection(std::size_t start, std::size_t end) {
    selectionStart_ = std::min(start, bytes_.size());
    selectionEnd_ = std::clamp(end, selectionStart_, bytes_.size());
    InvalidateRect(window_, nullptr, FALSE);
}

int THexView::VisibleLines() const {
    RECT client{};
    GetClientRect(window_, &client);
    return std::max(0, static_cast<int>(client.bottom) - kMargin) / std::max(1, lineHeight_);
}

void THexView::ScrollTo(std::size_t topLine) {
    const std::size_t visible = static_cast<std::size_t>(std::max(1, VisibleLines()));
    const std::size_t lastTop = LineCount() > visible ? LineCount() - visible : 0;
    topLine_ = std::min(topLine, lastTop);
    UpdateScrollBar();
    InvalidateRect(window_, nullptr, FALSE);
}

void THexView::UpdateScrollBar() {
    SCROLLINFO info{};
    info.cbSize = sizeof(info);
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    info.nMin = 0;
    info.nMax = static_cast<int>(LineCount() > 0 ? LineCount() - 1 : 0);
    info.nPage = static_cast<UINT>(std::max(1, VisibleLines()));
    info.nPos = static_cast<int>(topLine_);
    SetScrollInfo(window_, SB_VERT, &info, TRUE);
}

void THexView::MeasureFont() {
    WindowDc dc(window_);
    if (!dc) return;
    SelectedObject selected(dc.Get(), font_ != nullptr ? font_ : GetStockObject(ANSI_FIXED_FONT));
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc.Get(), &metrics);
    // The advance of one character: a bold font's average width leaves out its overhang.
    SIZE digit{};
    GetTextExtentPoint32W(dc.Get(), L"0", 1, &digit);
    charWidth_ = std::max(1, static_cast<int>(digit.cx));
    lineHeight_ = std::max(1, static_cast<int>(metrics.tmHeight));
}

// Columns: the address, a blank, 16 bytes of three characters each, a blank, 16 characters.
std::optional<std::size_t> THexView::ByteAt(int x, int y) const {
    const int addressWidth = (addresses64_ ? 16 : 8) + 2;
    const int column = (x - kMargin) / charWidth_ - addressWidth;
    if (column < 0 || column >= static_cast<int>(3 * kBytesPerLine)) return std::nullopt;
    const std::size_t line = topLine_ + static_cast<std::size_t>(std::max(0, y - kMargin) / lineHeight_);
    const std::size_t position = line * kBytesPerLine + static_cast<std::size_t>(column / 3);
    if (position >= bytes_.size()) return std::nullopt;
    return position;
}

void THexView::MoveCaret(std::ptrdiff_t delta, bool extend) {
    if (bytes_.empty()) return;
    const auto last = static_cast<std::ptrdiff_t>(bytes_.size() - 1);
    const auto target = static_cast<std::size_t>(std::clamp(static_cast<std::ptrdiff_t>(caret_) + delta, std::ptrdiff_t{0}, last));
    const std::size_t anchor = anchor_;
    SetCaret(target);
    if (extend) {
        anchor_ = anchor;
        SetSelection(std::min(anchor, target), std::max(anchor, target) + 1);
    } else {
        SetSelection(target, target);
    }
}

void THexView::Paint(HDC dc) {
    RECT client{};
    GetClientRect(window_, &client);
    UniqueBitmap bitmap(CreateCompatibleBitmap(dc, client.right, client.bottom));
    UniqueMemoryDc memory(CreateCompatibleDC(dc));
    if (!bitmap || !memory) return;
    SelectedObject selectedBitmap(memory.Get(), bitmap.Get());
    SelectedObject selectedFont(memory.Get(), font_ != nullptr ? font_ : GetStockObject(ANSI_FIXED_FONT));
    FillRect(memory.Get(), &client, GetSysColorBrush(COLOR_WINDOW));
    const int digits = addresses64_ ? 16 : 8;
    const int lines = VisibleLines() + 1;
    for (int visible = 0; visible < lines; ++visible) {
        const std::size_t line = topLine_ + static_cast<std::size_t>(visible);
        if (line >= LineCount()) break;
        const int y = kMargin + visible * lineHeight_;
        const std::size_t first = line * kBytesPerLine;
        SetBkMode(memory.Get(), TRANSPARENT);
        SetTextColor(memory.Get(), GetSysColor(COLOR_GRAYTEXT));
        const std::wstring address = Hex(firstAddress_ + first, digits);
        TextOutW(memory.Get(), kMargin, y, address.c_str(), static_cast<int>(address.size()));
        for (std::size_t k = 0; k < kBytesPerLine && first + k < bytes_.size(); ++k) {
            const std::size_t position = first + k;
            const bool selected = position >= selectionStart_ && position < selectionEnd_;
            const int x = kMargin + (digits + 2 + static_cast<int>(3 * k)) * charWidth_;
            const int charX = kMargin + (digits + 3 + static_cast<int>(3 * kBytesPerLine + k)) * charWidth_;
            if (selected) {
                RECT mark{x, y, x + 2 * charWidth_, y + lineHeight_};
                FillRect(memory.Get(), &mark, GetSysColorBrush(COLOR_HIGHLIGHT));
            }
            SetTextColor(memory.Get(), selected ? GetSysColor(COLOR_HIGHLIGHTTEXT)
                                                : (Differs(position) ? kDifferentByte : GetSysColor(COLOR_WINDOWTEXT)));
            const std::wstring byte = Hex(bytes_[position], 2);
            TextOutW(memory.Get(), x, y, byte.c_str(), 2);
            const wchar_t shown = bytes_[position] >= 0x20 && bytes_[position] < 0x7F ? bytes_[position] : L'.';
            SetTextColor(memory.Get(), Differs(position) ? kDifferentByte : GetSysColor(COLOR_WINDOWTEXT));
            TextOutW(memory.Get(), charX, y, &shown, 1);
            if (position == caret_ && GetFocus() == window_) {
                RECT caret{x, y + lineHeight_ - 2, x + 2 * charWidth_, y + lineHeight_};
                FillRect(memory.Get(), &caret, GetSysColorBrush(COLOR_WINDOWTEXT));
            }
        }
    }
    BitBlt(dc, 0, 0, client.right, client.bottom, memory.Get(), 0, 0, SRCCOPY);
}

LRESULT CALLBACK THexView::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new THexView(window)));
    } else if (message == WM_NCDESTROY) {
        const std::unique_ptr<THexView> view(reinterpret_cast<THexView*>(GetWindowLongPtrW(window, GWLP_USERDATA)));
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    } else if (auto* view = reinterpret_cast<THexView*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
        try {
            return view->HandleMessage(message, wParam, lParam);
        } catch (...) {
            // A failing handler must not unwind through the system's code.
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT THexView::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    const bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
    switch (message) {
    case WM_SETFONT:
        font_ = reinterpret_cast<HFONT>(wParam);
        MeasureFont();
        UpdateScrollBar();
        if (LOWORD(lParam) != 0) InvalidateRect(window_, nullptr, FALSE);
        return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(font_);
    case WM_SIZE: UpdateScrollBar(); return 0;
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window_, &paint);
        Paint(dc);
        EndPaint(window_, &paint);
        return 0;
    }
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFOCUS:
    case WM_KILLFOCUS: InvalidateRect(window_, nullptr, FALSE); return 0;
    case WM_VSCROLL: {
        SCROLLINFO info{};
        info.cbSize = sizeof(info);
        info.fMask = SIF_ALL;
        GetScrollInfo(window_, SB_VERT, &info);
        const auto page = static_cast<std::ptrdiff_t>(std::max(1, VisibleLines()));
        std::ptrdiff_t top = static_cast<std::ptrdiff_t>(topLine_);
        switch (LOWORD(wParam)) {
        case SB_LINEUP: --top; break;
        case SB_LINEDOWN: ++top; break;
        case SB_PAGEUP: top -= page; break;
        case SB_PAGEDOWN: top += page; break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: top = info.nTrackPos; break;
        default: break;
        }
        ScrollTo(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, top)));
        return 0;
    }
    case WM_MOUSEWHEEL: {
        const int notches = GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA;
        ScrollTo(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(topLine_) - 3 * notches)));
        return 0;
    }
    case WM_LBUTTONDOWN:
        SetFocus(window_);
        if (const auto position = ByteAt(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)))) {
            const std::size_t anchor = shift ? anchor_ : *position;
            SetCaret(*position);
            anchor_ = anchor;
            SetSelection(std::min(anchor, *position), std::max(anchor, *position) + 1);
            dragging_ = true;
            SetCapture(window_);
        }
        return 0;
    case WM_MOUSEMOVE:
        if (dragging_) {
            if (const auto position = ByteAt(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)))) {
                const std::size_t anchor = anchor_;
                SetCaret(*position);
                anchor_ = anchor;
                SetSelection(std::min(anchor, *position), std::max(anchor, *position) + 1);
            }
        }
        return 0;
    case WM_LBUTTONUP:
        dragging_ = false;
        ReleaseCapture();
        return 0;
    case WM_KEYDOWN: {
        const auto page = static_cast<std::ptrdiff_t>(kBytesPerLine) * std::max(1, VisibleLines());
        const auto line = static_cast<std::ptrdiff_t>(kBytesPerLine);
        switch (wParam) {
        case VK_LEFT: MoveCaret(-1, shift); return 0;
        case VK_RIGHT: MoveCaret(1, shift); return 0;
        case VK_UP: MoveCaret(-line, shift); return 0;
        case VK_DOWN: MoveCaret(line, shift); return 0;
        case VK_PRIOR: MoveCaret(-page, shift); return 0;
        case VK_NEXT: MoveCaret(page, shift); return 0;
        case VK_HOME: MoveCaret(-static_cast<std::ptrdiff_t>(caret_), shift); return 0;
        case VK_END: MoveCaret(static_cast<std::ptrdiff_t>(bytes_.size()), shift); return 0;
        default: break;
        }
        break;
    }
    default: break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

}  // namespace corvalent::ui
