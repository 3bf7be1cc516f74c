#pragma once
// The progress bar `pbBar` as the scanners' progress sink: the range and
// colour (navy for patches, lime for vtable tracing) and the position reach
// the window thread through the queue; positions queued one after another
// collapse into the latest.

#include <windows.h>

#include <cstdint>

#include "core/activity.h"
#include "ui/ui_queue.h"

namespace corvalent::ui {

class ProgressView final : public ProgressSink {
public:
    ProgressView(UiQueue& queue, HWND progressBar);

    void SetRange(std::uint64_t maximum, ProgressColor color) override;
    void SetPosition(std::uint64_t position) override;

private:
    UiQueue& queue_;
    HWND bar_;
    unsigned shift_ = 0;  // window thread: how far values are shifted to fit the bar's 31-bit range
};

}  // namespace corvalent::ui
