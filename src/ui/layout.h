#pragma once
// Design-time placement of controls: each control has a rectangle in design
// pixels (96 DPI) inside its parent's design area, and anchors that say which
// edges keep their distance to the parent's edges when the parent's size
// changes. Group boxes are frames of their own: their members are placed
// relative to them, though they are siblings of the group box window.

#include <windows.h>

#include <cstddef>
#include <vector>

namespace corvalent::ui {

enum Anchor : unsigned {
    akLeft = 1,
    akTop = 2,
    akRight = 4,
    akBottom = 8,
};
inline constexpr unsigned akLeftTop = akLeft | akTop;
inline constexpr unsigned akAll = akLeft | akTop | akRight | akBottom;

struct DesignRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

// The control's rectangle, in pixels relative to its parent area's top left,
// for a parent area of `actualParent` pixels at `dpi`. An edge anchored on
// both sides stretches; anchored on the far side only it moves; anchored on
// neither it keeps its place relative to the centre. Sizes never go below 0.
RECT PlaceAnchored(const DesignRect& design, unsigned anchors, SIZE designParent, SIZE actualParent, UINT dpi);

class Layout {
public:
    using Node = std::size_t;

    // A window's client area (or part of it) that controls are anchored to.
    Node AddFrame(SIZE designSize);
    // A control placed in `parent`: a frame, or a group added before it.
    // `window` may be null for a group that only frames its members.
    Node Add(HWND window, Node parent, DesignRect design, unsigned anchors);

    // The design width the control's caption needs in the font in use (0:
    // none). A control is never narrower than its design width; a wider one
    // pushes the controls right of it in its row to the right, a whole column
    // (the controls with the same design left) at a time, and its group box
    // grows around it.
    void SetFitWidth(Node node, int designWidth);

    // Places every control of the frame for the given area (pixels, in the
    // coordinates of the frame's window) at `dpi`.
    void Arrange(Node frame, RECT area, UINT dpi);

    // The control's design rectangle after fitting its caption.
    DesignRect Fitted(Node node);
    // The design pixels the frame's fitted controls need beyond its design width.
    int Overflow(Node frame);

    RECT Placed(Node node) const { return entries_.at(node).placed; }
    // Windows of the controls placed inside `group`, in the order they were added.
    std::vector<HWND> Members(Node group) const;

private:
    struct Entry {
        HWND window = nullptr;
        Node parent = 0;
        Node frame = 0;
        bool isFrame = false;
        DesignRect design;
        DesignRect fitted;  // the design rectangle after fitting captions
        int fitWidth = 0;
        unsigned anchors = akLeftTop;
        RECT placed{};
    };
    void Refit();
    void ShiftColumns(Node parent);

    std::vector<Entry> entries_;
    bool fitted_ = false;
};

}  // namespace corvalent::ui
