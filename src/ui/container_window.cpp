#include "ui/container_window.h"

#include "ui/window_class.h"

namespace corvalent::ui {
namespace {

bool IsControlMessage(UINT message) {
    switch (message) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_HSCROLL:
    case WM_VSCROLL:
    case WM_CONTEXTMENU:
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
        return true;
    default:
        return false;
    }
}

LRESULT CALLBACK ContainerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (IsControlMessage(message)) {
        auto* handler = reinterpret_cast<ControlMessageHandler*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (handler != nullptr) {
            try {
                if (const auto result = handler->OnControlMessage(message, wParam, lParam)) return *result;
            } catch (...) {
                // A failing handler must not unwind through the system's code.
            }
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

bool RegisterContainerClass(HINSTANCE instance) {
    return EnsureWindowClass(PlainWindowClass(instance, kContainerClass, ContainerProc));
}

HWND CreateContainerWindow(HINSTANCE instance, HWND parent, ControlMessageHandler& handler) {
    return CreateWindowExW(WS_EX_CONTROLPARENT, kContainerClass, L"", WS_CHILD | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, 0,
                           0, 0, 0, parent, nullptr, instance, &handler);
}

}  // namespace corvalent::ui
