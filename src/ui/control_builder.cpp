#include "ui/control_builder.h"

#include <commctrl.h>

#include <algorithm>
#include <cwchar>

#include "ui/dpi.h"
#include "ui/win_handles.h"

namespace corvalent::ui {
namespace {

constexpr int kCheckBoxGlyphAndGap = 20;  // design pixels before a check box's text
constexpr int kTextSlack = 4;

}  // namespace

ControlBuilder::ControlBuilder(HINSTANCE instance, Layout& layout, const FontSet& fonts,
                               std::vector<FontedControl>& fonted)
    : instance_(instance), layout_(layout), fonts_(fonts), fonted_(fonted) {}

void ControlBuilder::Into(HWND container, Layout::Node parent) {
    container_ = container;
    parent_ = parent;
}

HWND ControlBuilder::Create(const wchar_t* className, const wchar_t* text, DWORD style, DWORD exStyle,
                            DesignRect rect, unsigned anchors, FontRole font) {
    const UINT dpi = fonts_.Dpi();
    // The layout places the control at once; the first rectangle only needs to be near.
    HWND window = CreateWindowExW(exStyle, className, text, WS_CHILD | style, ScaleToDpi(rect.left, dpi),
                                  ScaleToDpi(rect.top, dpi), ScaleToDpi(rect.width, dpi),
                                  ScaleToDpi(rect.height, dpi), container_,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(nextId_++)), instance_, nullptr);
    lastNode_ = layout_.Add(window, parent_, rect, anchors);
    if (window != nullptr) {
        SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.Get(font)), FALSE);
        fonted_.push_back({window, font});
    }
    return window;
}

HWND ControlBuilder::Button(const wchar_t* text, DesignRect rect, unsigned anchors) {
    return Create(WC_BUTTONW, text, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, rect, anchors);
}

HWND ControlBuilder::CheckBox(const wchar_t* text, DesignRect rect, unsigned anchors, int widthToFit) {
    const int needed = kCheckBoxGlyphAndGap + TextWidth(text, FontRole::Form);
    if (rect.width == 0) rect.width = needed;
    if (needed > rect.width && widthToFit > rect.width) rect.width = std::min(needed, widthToFit);
    return Create(WC_BUTTONW, text, WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 0, rect, anchors);
}

HWND ControlBuilder::Label(const wchar_t* text, DesignRect rect, unsigned anchors, FontRole font, DWORD extraStyle) {
    if (rect.width == 0) rect.width = TextWidth(text, font);
    return Create(WC_STATICW, text, WS_VISIBLE | SS_NOPREFIX | extraStyle, 0, rect, anchors, font);
}

std::pair<HWND, Layout::Node> ControlBuilder::GroupBox(const wchar_t* text, DesignRect rect, unsigned anchors) {
    HWND group = Create(WC_BUTTONW, text, WS_VISIBLE | WS_CLIPSIBLINGS | BS_GROUPBOX, 0, rect, anchors);
    // Members are its siblings: they must stay above the frame in the z-order.
    if (group != nullptr) SetWindowPos(group, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    return {group, lastNode_};
}

HWND ControlBuilder::ListView(DesignRect rect, unsigned anchors, DWORD style, DWORD extendedStyle,
                              std::initializer_list<ListColumn> columns, FontRole font) {
    HWND list = Create(WC_LISTVIEWW, L"", WS_VISIBLE | WS_TABSTOP | LVS_REPORT | style, WS_EX_CLIENTEDGE, rect,
                       anchors, font);
    if (list == nullptr) return nullptr;
    ListView_SetExtendedListViewStyle(list, extendedStyle | LVS_EX_DOUBLEBUFFER);
    int index = 0;
    for (const ListColumn& column : columns) {
        LVCOLUMNW entry{};
        entry.mask = LVCF_TEXT | LVCF_WIDTH;
        entry.pszText = const_cast<wchar_t*>(column.caption);
        entry.cx = ScaleToDpi(column.width, fonts_.Dpi());
        SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index++), reinterpret_cast<LPARAM>(&entry));
    }
    return list;
}

int ControlBuilder::TextWidth(const wchar_t* text, FontRole font) const {
    WindowDc screen(nullptr);
    if (!screen) return 100;
    SelectedObject selected(screen.Get(), fonts_.Get(font));
    SIZE extent{};
    GetTextExtentPoint32W(screen.Get(), text, static_cast<int>(std::wcslen(text)), &extent);
    return UnscaleFromDpi(extent.cx, fonts_.Dpi()) + kTextSlack;
}

}  // namespace corvalent::ui
