#include "ui/layout.h"

#include <algorithm>

#include "ui/dpi.h"

namespace corvalent::ui {
namespace {

struct Span {
    int start;
    int length;
};

// One axis: `nearAnchor` is left or top, `farAnchor` right or bottom.
Span PlaceSpan(int start, int length, bool nearAnchor, bool farAnchor, int designParent, int actualParent,
               UINT dpi) {
    const int scaledStart = ScaleToDpi(start, dpi);
    const int scaledLength = ScaleToDpi(length, dpi);
    const int growth = actualParent - ScaleToDpi(designParent, dpi);
    if (nearAnchor && farAnchor) return {scaledStart, std::max(0, scaledLength + growth)};
    if (farAnchor) return {scaledStart + growth, scaledLength};
    if (nearAnchor) return {scaledStart, scaledLength};
    return {scaledStart + growth / 2, scaledLength};
}

}  // namespace

RECT PlaceAnchored(const DesignRect& design, unsigned anchors, SIZE designParent, SIZE actualParent, UINT dpi) {
    const Span x = PlaceSpan(design.left, design.width, (anchors & akLeft) != 0, (anchors & akRight) != 0,
                             designParent.cx, actualParent.cx, dpi);
    const Span y = PlaceSpan(design.top, design.height, (anchors & akTop) != 0, (anchors & akBottom) != 0,
                             designParent.cy, actualParent.cy, dpi);
    return {x.start, y.start, x.start + x.length, y.start + y.length};
}

Layout::Node Layout::AddFrame(SIZE designSize) {
    Entry frame;
    frame.isFrame = true;
    frame.design = {0, 0, designSize.cx, designSize.cy};
    frame.frame = entries_.size();
    frame.parent = entries_.size();
    entries_.push_back(frame);
    return entries_.size() - 1;
}

Layout::Node Layout::Add(HWND window, Node parent, DesignRect design, unsigned anchors) {
    Entry entry;
    entry.window = window;
    entry.parent = parent;
    entry.frame = entries_.at(parent).frame;
    entry.design = design;
    entry.anchors = anchors;
    entries_.push_back(entry);
    return entries_.size() - 1;
}

void Layout::Arrange(Node frame, RECT area, UINT dpi) {
    entries_.at(frame).placed = area;
    for (Node node = frame + 1; node < entries_.size(); ++node) {
        Entry& entry = entries_[node];
        if (entry.frame != frame || entry.isFrame) continue;
        const Entry& parent = entries_[entry.parent];
        const RECT outer = parent.placed;
        const SIZE designParent{parent.design.width, parent.design.height};
        const SIZE actualParent{outer.right - outer.left, outer.bottom - outer.top};
        RECT placed = PlaceAnchored(entry.design, entry.anchors, designParent, actualParent, dpi);
        OffsetRect(&placed, outer.left, outer.top);
        entry.placed = placed;
        if (entry.window == nullptr) continue;
        const int width = placed.right - placed.left;
        const int height = placed.bottom - placed.top;
        SetWindowPos(entry.window, nullptr, placed.left, placed.top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

std::vector<HWND> Layout::Members(Node group) const {
    std::vector<HWND> members;
    for (Node node = group + 1; node < entries_.size(); ++node)
        if (entries_[node].parent == group && entries_[node].window != nullptr) members.push_back(entries_[node].window);
    return members;
}

}  // namespace corvalent::ui
