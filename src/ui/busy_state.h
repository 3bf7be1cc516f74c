#pragma once
// The busy state: while a scan or a module listing runs, the working
// controls are disabled so that no second piece of background work can start.

#include <windows.h>

#include <atomic>
#include <vector>

namespace corvalent::ui {

inline std::atomic<bool> Busy{false};
inline std::atomic<bool> Aborted{false};

// The controls EnterBusy disables and LeaveBusy enables (the main window
// registers them; a group box is listed with its members).
void SetBusyControls(std::vector<HWND> controls);

// Window thread only.
void EnterBusy();
void LeaveBusy();

}  // namespace corvalent::ui
