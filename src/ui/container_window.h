#pragma once
// A plain child window that holds controls (the pages of the page control)
// and passes their notifications on to the window that owns it, so that all
// handlers of the main window live in one place.

#include <windows.h>

#include <optional>

namespace corvalent::ui {

class ControlMessageHandler {
public:
    virtual ~ControlMessageHandler() = default;
    // Handles a notification, colour request or scroll message that a control
    // sent to its container; nothing when the container's default applies.
    virtual std::optional<LRESULT> OnControlMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;
};

inline constexpr wchar_t kContainerClass[] = L"TTabSheet";

// Registers the container class once per process; false when that failed.
bool RegisterContainerClass(HINSTANCE instance);
HWND CreateContainerWindow(HINSTANCE instance, HWND parent, ControlMessageHandler& handler);

}  // namespace corvalent::ui
