#pragma once
// Creates the controls of a window from their design rectangles: each control
// is registered with the layout (for anchoring and DPI scaling) and gets its
// font, so that a DPI change can give every control its new font.

#include <windows.h>
#include <commctrl.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "ui/fonts.h"
#include "ui/layout.h"

namespace corvalent::ui {

// Design sizes and styles the pages share.
inline constexpr DWORD kGridRows = LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT;
inline constexpr unsigned akLeftBottom = akLeft | akBottom;
inline constexpr int kCheckHeight = 17;
inline constexpr int kLabelHeight = 13;

inline bool IsChecked(HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

struct ListColumn {
    const wchar_t* caption;
    int width;  // design pixels
};

// A control created by the builder and the font role it was given. A control
// whose caption must fit keeps the caption it was created with (sized for
// the widest text it shows) and the design pixels it needs beside the text
// (a check box's box, a group box's corners).
struct FontedControl {
    HWND window;
    FontRole role;
    Layout::Node node = 0;
    const wchar_t* fitCaption = nullptr;  // a literal; nullptr: the size is fixed
    int captionPadding = 0;
};

// Gives every fitted control the width its caption needs in the fonts in use.
void FitCaptions(Layout& layout, const std::vector<FontedControl>& controls, const FontSet& fonts);
// The design width of the text in the font.
int DesignTextWidth(const wchar_t* text, int length, HFONT font, UINT dpi);

class ControlBuilder {
public:
    ControlBuilder(HINSTANCE instance, Layout& layout, const FontSet& fonts, std::vector<FontedControl>& fonted);

    // Following controls are children of `container`, placed in its layout frame or group `parent`.
    void Into(HWND container, Layout::Node parent);
    Layout::Node Parent() const { return parent_; }
    void SetParent(Layout::Node parent) { parent_ = parent; }

    HWND Create(const wchar_t* className, const wchar_t* text, DWORD style, DWORD exStyle, DesignRect rect,
                unsigned anchors, FontRole font = FontRole::Form);

    // Buttons, check boxes, group boxes and labels of width 0 grow to their
    // caption in the font in use (fonts differ between systems): see FitCaptions.
    HWND Button(const wchar_t* text, DesignRect rect, unsigned anchors = akLeftTop);
    HWND CheckBox(const wchar_t* text, DesignRect rect, unsigned anchors = akLeftTop);
    HWND Label(const wchar_t* text, DesignRect rect, unsigned anchors = akLeftTop, FontRole font = FontRole::Form,
               DWORD extraStyle = 0);
    // A group box; the controls created while its node is the parent are its members.
    std::pair<HWND, Layout::Node> GroupBox(const wchar_t* text, DesignRect rect, unsigned anchors = akLeftTop);
    HWND ListView(DesignRect rect, unsigned anchors, DWORD style, DWORD extendedStyle,
                  std::initializer_list<ListColumn> columns, FontRole font = FontRole::Form);

    Layout::Node LastNode() const { return lastNode_; }
    // The label just created is as wide as the widest caption it will show.
    void FitLabelTo(const wchar_t* widestCaption);

private:
    void FitLast(const wchar_t* caption, int captionPadding);

    HINSTANCE instance_;
    Layout& layout_;
    const FontSet& fonts_;
    std::vector<FontedControl>& fonted_;
    HWND container_ = nullptr;
    Layout::Node parent_ = 0;
    Layout::Node lastNode_ = 0;
    int nextId_ = 1000;
};

}  // namespace corvalent::ui
