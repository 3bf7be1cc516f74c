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

// Design pixels kept between a control that grew and the one it pushes, and
// between a group box's edge and its widest member.
constexpr int kFitGap = 6;
constexpr int kGroupMargin = 8;

bool OverlapVertically(const DesignRect& a, const DesignRect& b) {
    return a.top < b.top + b.height && b.top < a.top + a.height;
}

int RightOf(const DesignRect& rect) { return rect.left + rect.width; }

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
    entry.fitted = design;
    entry.anchors = anchors;
    entries_.push_back(entry);
    fitted_ = false;
    return entries_.size() - 1;
}

void Layout::SetFitWidth(Node node, int designWidth) {
    Entry& entry = entries_.at(node);
    if (entry.fitWidth == designWidth) return;
    entry.fitWidth = designWidth;
    fitted_ = false;
}

DesignRect Layout::Fitted(Node node) {
    Refit();
    return entries_.at(node).fitted;
}

int Layout::Overflow(Node frame) {
    Refit();
    int right = entries_.at(frame).design.width;
    for (const Entry& entry : entries_)
        if (!entry.isFrame && entry.frame == frame && entry.parent == frame && RightOf(entry.fitted) > RightOf(entry.design))
            right = std::max(right, RightOf(entry.fitted) + kFitGap);
    return right - entries_.at(frame).design.width;
}

void Layout::Refit() {
    if (fitted_) return;
    fitted_ = true;
    for (Entry& entry : entries_) {
        entry.fitted = entry.design;
        if (!entry.isFrame) entry.fitted.width = std::max(entry.design.width, entry.fitWidth);
    }
    // Children come after their parents: going backwards, every group's
    // members are final before the group itself is fitted and placed.
    for (Node parent = entries_.size(); parent-- > 0;) {
        ShiftColumns(parent);
        Entry& group = entries_[parent];
        if (group.isFrame) continue;
        for (Node node = parent + 1; node < entries_.size(); ++node)
            if (entries_[node].parent == parent && !entries_[node].isFrame)
                group.fitted.width = std::max(group.fitted.width, RightOf(entries_[node].fitted) + kGroupMargin);
    }
}

void Layout::ShiftColumns(Node parent) {
    std::vector<Node> children;
    for (Node node = parent + 1; node < entries_.size(); ++node)
        if (entries_[node].parent == parent && !entries_[node].isFrame) children.push_back(node);
    std::stable_sort(children.begin(), children.end(),
                     [&](Node a, Node b) { return entries_[a].design.left < entries_[b].design.left; });
    for (std::size_t first = 0; first < children.size();) {
        const int left = entries_[children[first]].design.left;
        std::size_t end = first;
        while (end < children.size() && entries_[children[end]].design.left == left) ++end;
        // How far the column must move so that nothing left of it, grown, runs into it.
        int shift = 0;
        for (std::size_t member = first; member < end; ++member) {
            const DesignRect& placed = entries_[children[member]].design;
            for (std::size_t earlier = 0; earlier < first; ++earlier) {
                const Entry& other = entries_[children[earlier]];
                const bool besideInDesign = RightOf(other.design) <= placed.left;
                if (!besideInDesign || !OverlapVertically(other.fitted, placed)) continue;
                if (RightOf(other.fitted) <= RightOf(other.design)) continue;
                shift = std::max(shift, RightOf(other.fitted) + kFitGap - placed.left);
            }
        }
        for (std::size_t member = first; member < end; ++member) entries_[children[member]].fitted.left += shift;
        first = end;
    }
}

void Layout::Arrange(Node frame, RECT area, UINT dpi) {
    Refit();
    entries_.at(frame).placed = area;
    for (Node node = frame + 1; node < entries_.size(); ++node) {
        Entry& entry = entries_[node];
        if (entry.frame != frame || entry.isFrame) continue;
        const Entry& parent = entries_[entry.parent];
        const RECT outer = parent.placed;
        const SIZE designParent{parent.fitted.width, parent.fitted.height};
        const SIZE actualParent{outer.right - outer.left, outer.bottom - outer.top};
        RECT placed = PlaceAnchored(entry.fitted, entry.anchors, designParent, actualParent, dpi);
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
