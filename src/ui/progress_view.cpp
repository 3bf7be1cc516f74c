/*
 * Turns scanner progress calls into bar messages, each sent from a task queued in `queue_`. The
 * range task sets `shift_` and the position tasks read it, so both are scaled alike.
 */
#include "ui/progress_view.h"

#include <commctrl.h>

namespace corvalent::ui {
namespace {

constexpr std::uint32_t kPositionKey = 0x50524F47;  // 'PROG'

COLORREF ToColorRef(ProgressColor color) {
    // ProgressColor keeps red in bits 16 to 23, COLORREF in its lowest byte.
    const auto rgb = static_cast<std::uint32_t>(color);
    return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// Halves the maximum until it fits 31 bits: 0x100000000 gives shift 2 and a range of 0x40000000.
unsigned ShiftToFit(std::uint64_t maximum) {
    unsigned shift = 0;
    while ((maximum >> shift) > 0x7FFFFFFFull) ++shift;
    return shift;
}

}  // namespace

ProgressView::ProgressView(UiQueue& queue, HWND progressBar) : queue_(queue), bar_(progressBar) {}

void ProgressView::SetRange(std::uint64_t maximum, ProgressColor color) {
    queue_.Post([this, maximum, color] {
        shift_ = ShiftToFit(maximum);
        SendMessageW(bar_, PBM_SETRANGE32, 0, static_cast<LPARAM>(maximum >> shift_));
        SendMessageW(bar_, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(ToColorRef(color)));
    });
}

void ProgressView::SetPosition(std::uint64_t position) {
    queue_.PostReplacing(kPositionKey, [this, position] {
        SendMessageW(bar_, PBM_SETPOS, static_cast<WPARAM>(position >> shift_), 0);
    });
}

}  // namespace corvalent::ui
