// Anchoring and DPI scaling of design rectangles, the disassembler page's
// height rule, and what start-up says about the program's word size.
#include <gtest/gtest.h>
#include <windows.h>

#include "ui/form_resize.h"
#include "ui/layout.h"
#include "ui/startup_caption.h"

namespace corvalent::testing {
namespace {

using ui::akBottom;
using ui::akLeft;
using ui::akRight;
using ui::akTop;

TEST(Layout, AnchorsDecideWhichEdgesFollowTheParent) {
    // A design rectangle is left, top, width and height, while the expected RECTs hold edges: {10,
    // 20, 100, 50} covers 10 to 110 and 20 to 70.
    const ui::DesignRect design{10, 20, 100, 50};
    const SIZE designParent{200, 100};
    struct Case {
        const char* name;
        unsigned anchors;
        SIZE parent;
        UINT dpi;
        RECT expected;
    };
    // From 200x100 to 300x160 the parent grows by 100 and 60. With all anchors the right edge goes
    // from 110 to 210 and the bottom from 70 to 130; with none, the rectangle moves by half the
    // growth, to 60 and 50. In a parent 50 wide the width would be 100 - 150, so it stops at 0 and
    // right equals left. At 144 DPI the design parent counts as 300x150, so a parent 400 wide adds
    // 100 real pixels: 165 becomes 265.
    const Case cases[] = {
        {"design size", ui::akAll, {200, 100}, 96, {10, 20, 110, 70}},
        {"left top stays", akLeft | akTop, {300, 160}, 96, {10, 20, 110, 70}},
        {"all sides stretch", ui::akAll, {300, 160}, 96, {10, 20, 210, 130}},
        {"right bottom move", akRight | akBottom, {300, 160}, 96, {110, 80, 210, 130}},
        {"no anchor keeps the centre", 0, {300, 160}, 96, {60, 50, 160, 100}},
        {"shrinking never goes negative", ui::akAll, {50, 20}, 96, {10, 20, 10, 20}},
        {"150 per cent at design size", ui::akAll, {300, 150}, 144, {15, 30, 165, 105}},
        {"150 per cent, wider parent", akLeft | akRight | akTop, {400, 150}, 144, {15, 30, 265, 105}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RECT placed = ui::PlaceAnchored(design, c.anchors, designParent, c.parent, c.dpi);
        EXPECT_EQ(placed.left, c.expected.left);
        EXPECT_EQ(placed.top, c.expected.top);
        EXPECT_EQ(placed.right, c.expected.right);
        EXPECT_EQ(placed.bottom, c.expected.bottom);
    }
}

TEST(Layout, GroupMembersFollowTheirGroup) {
    ui::Layout layout;
    const auto frame = layout.AddFrame({200, 100});
    const auto group = layout.Add(nullptr, frame, {10, 50, 100, 40}, akLeft | akBottom);
    // A member's rectangle is relative to its group, but Placed answers in the frame's
    // coordinates: 10 + 5 = 15 across, and 50 + 10 plus the group's move of 30 = 90 down.
    const auto member = layout.Add(nullptr, group, {5, 10, 20, 10}, akLeft | akTop);
    layout.Arrange(frame, {0, 0, 200, 130}, 96);
    const RECT placed = layout.Placed(member);
    EXPECT_EQ(placed.left, 15);
    EXPECT_EQ(placed.top, 90);  // the group moved down by 30
}

TEST(FormResize, TheTwoViewsShareEveryChangeOfTheWindowHeight) {
    struct Case {
        int outerHeight;
        UINT dpi;
        int viewHeight;
        int gap;
    };
    // Each view takes half of the change from 489, with the odd pixel dropped towards zero: 590 is
    // 101 more and adds 50, 388 is 101 less and takes 50, and one pixel either way changes
    // nothing. At 100 the result would be 177 - 194, so it stops at 0. At 144 DPI the base values
    // are 734, 266 and 15.
    const Case cases[] = {
        {489, 96, 177, 10},  {590, 96, 227, 10}, {388, 96, 127, 10}, {490, 96, 177, 10},
        {488, 96, 177, 10},  {100, 96, 0, 10},   {734, 144, 266, 15}, {834, 144, 316, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.outerHeight << " at " << c.dpi);
        const ui::DisassemblerHeights heights = ui::SplitDisassemblerPage(c.outerHeight, c.dpi);
        EXPECT_EQ(heights.listHeight, c.viewHeight);
        EXPECT_EQ(heights.dumpHeight, c.viewHeight);
        EXPECT_EQ(heights.gap, c.gap);
    }
}

// The hint belongs only to a 32-bit program on 64-bit Windows. The pair true, true is not tried,
// as a 64-bit process does not run under WoW64.
TEST(StartupCaption, WordSizeSuffixAndHint) {
    EXPECT_EQ(ui::DescribeWordSize(true, false).captionSuffix, " {x64}");
    EXPECT_FALSE(ui::DescribeWordSize(true, false).showWow64Hint);
    EXPECT_EQ(ui::DescribeWordSize(false, true).captionSuffix, " {x64} (WoW64 Process)");
    EXPECT_TRUE(ui::DescribeWordSize(false, true).showWow64Hint);
    EXPECT_EQ(ui::DescribeWordSize(false, false).captionSuffix, " {x32}");
    EXPECT_FALSE(ui::DescribeWordSize(false, false).showWow64Hint);
}

}  // namespace
}  // namespace corvalent::testing
