#include "ui/busy_state.h"

#include <utility>

namespace corvalent::ui {
namespace {

std::vector<HWND> busyControls;  // window thread only

void EnableAll(bool enable) {
    for (HWND control : busyControls)
        if (IsWindow(control)) EnableWindow(control, enable ? TRUE : FALSE);
}

}  // namespace

void SetBusyControls(std::vector<HWND> controls) { busyControls = std::move(controls); }

void EnterBusy() {
    Busy = true;
    EnableAll(false);
}

void LeaveBusy() {
    EnableAll(true);
    Busy = false;
}

}  // namespace corvalent::ui
