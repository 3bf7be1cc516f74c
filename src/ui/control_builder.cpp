#include "ui/control_builder.h"

#include <commctrl.h>

#include <algorithm>
#include <cwchar>

#include "ui/dpi.h"
#include "ui/win_handles.h"

namespace corvalent::ui {
namespace {

// Design pixels a control needs beside its caption's text.
constexpr int kCheckBoxPadding = 24;  // the box, the gap after it, the focus frame
constexpr int kButtonPadding = 16;
constexpr int kGroupBoxPadding = 24;  // the caption sits inside the frame's corner
constexpr int kLabelPadding = 4;

}  // namespace

int DesignTextWidth(const wchar_t* text, int length, HFONT font, UINT dpi) {
    WindowDc screen(nullptr);
    if (!screen) return 0;
    SelectedObject selected(screen.Get(), font);
    SIZE extent{};
    if (!GetTextExtentPoint32W(screen.Get(), text, length, &extent)) return 0;
    // Rounded up: a caption one pixel short is cut.
    return UnscaleFromDpi(extent.cx, dpi) + (ScaleToDpi(UnscaleFromDpi(extent.cx, dpi), dpi) < extent.cx ? 1 : 0);
}

void FitCaptions(Layout& layout, const std::vector<FontedControl>& controls, const FontSet& fonts) {
    for (const FontedControl& control : controls) {
        if (control.fitCaption == nullptr) continue;
        const int length = static_cast<int>(std::wcslen(control.fitCaption));
        const int needed = DesignTextWidth(control.fitCaption, length, fonts.Get(control.role), fonts.Dpi());
        layout.SetFitWidth(control.node, length > 0 ? needed + control.captionPadding : 0);
    }
}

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
        fonted_.push_back({window, font, lastNode_});
    }
    return window;
}

void ControlBuilder::FitLast(const wchar_t* caption, int captionPadding) {
    if (fonted_.empty() || fonted_.back().node != lastNode_) return;
    fonted_.back().fitCaption = caption;
    fonted_.back().captionPadding = captionPadding;
}

HWND ControlBuilder::Button(const wchar_t* text, DesignRect rect, unsigned anchors) {
    HWND button = Create(WC_BUTTONW, text, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, rect, anchors);
    FitLast(text, kButtonPadding);
    return button;
}

HWND ControlBuilder::CheckBox(const wchar_t* text, DesignRect rect, unsigned anchors) {
    HWND box = Create(WC_BUTTONW, text, WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 0, rect, anchors);
    FitLast(text, kCheckBoxPadding);
    return box;
}

HWND ControlBuilder::Label(const wchar_t* text, DesignRect rect, unsigned anchors, FontRole font, DWORD extraStyle) {
    // A label sized by the design keeps its size (its text changes at run time).
    const bool fitted = rect.width == 0;
    HWND label = Create(WC_STATICW, text, WS_VISIBLE | SS_NOPREFIX | extraStyle, 0, rect, anchors, font);
    if (fitted) FitLast(text, kLabelPadding);
    return label;
}

void ControlBuilder::FitLabelTo(const wchar_t* widestCaption) { FitLast(widestCaption, kLabelPadding); }

std::pair<HWND, Layout::Node> ControlBuilder::GroupBox(const wchar_t* text, DesignRect rect, unsigned anchors) {
    HWND group = Create(WC_BUTTONW, text, WS_VISIBLE | WS_CLIPSIBLINGS | BS_GROUPBOX, 0, rect, anchors);
    FitLast(text, kGroupBoxPadding);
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

}  // namespace corvalent::ui
