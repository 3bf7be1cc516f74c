#pragma once
// Creates the controls of a window from their design rectangles: each control
// is registered with the layout (for anchoring and DPI scaling) and gets its
// font, so that a DPI change can give every control its new font.

#include <windows.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "ui/fonts.h"
#include "ui/layout.h"

namespace corvalent::ui {

struct ListColumn {
    const wchar_t* caption;
    int width;  // design pixels
};

// A control created by the builder and the font role it was given.
struct FontedControl {
    HWND window;
    FontRole role;
};

class ControlBuilder {
public:
    ControlBuilder(HINSTANCE instance, Layout& layout, const FontSet& fonts, std::vector<FontedControl>& fonted);

    // Following controls are children of `container`, placed in its layout frame or group `parent`.
    void Into(HWND container, Layout::Node parent);
    Layout::Node Parent() const { return parent_; }
    void SetParent(Layout::Node parent) { parent_ = parent; }

    HWND Create(const wchar_t* className, const wchar_t* text, DWORD style, DWORD exStyle, DesignRect rect,
                unsigned anchors, FontRole font = FontRole::Form);

    HWND Button(const wchar_t* text, DesignRect rect, unsigned anchors = akLeftTop);
    // A width of 0 sizes the check box (or label) to its text. A check box
    // whose text needs more than its width grows up to `widthToFit` (the room
    // beside it): fonts differ between systems.
    HWND CheckBox(const wchar_t* text, DesignRect rect, unsigned anchors = akLeftTop, int widthToFit = 0);
    HWND Label(const wchar_t* text, DesignRect rect, unsigned anchors = akLeftTop, FontRole font = FontRole::Form,
               DWORD extraStyle = 0);
    // A group box; the controls created while its node is the parent are its members.
    std::pair<HWND, Layout::Node> GroupBox(const wchar_t* text, DesignRect rect, unsigned anchors = akLeftTop);
    HWND ListView(DesignRect rect, unsigned anchors, DWORD style, DWORD extendedStyle,
                  std::initializer_list<ListColumn> columns, FontRole font = FontRole::Form);

    Layout::Node LastNode() const { return lastNode_; }
    // The design width `text` takes in the font.
    int TextWidth(const wchar_t* text, FontRole font) const;

private:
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
