#include "ui/references_window.h"

#include "ui/dpi.h"
#include "ui/window_class.h"

namespace corvalent::ui {
namespace {

constexpr int kDesignWidth = 660;
constexpr int kDesignHeight = 420;

}  // namespace

bool TfrmRef::RegisterWindowClass(HINSTANCE instance) {
    return EnsureWindowClass(PlainWindowClass(instance, kClassName, WindowProc));
}

TfrmRef::TfrmRef(HINSTANCE instance, HWND owner) {
    if (!RegisterWindowClass(instance)) return;
    const UINT dpi = WindowDpi(owner);
    window_ = CreateWindowExW(0, kClassName, kCaption, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                              ScaleToDpi(kDesignWidth, dpi), ScaleToDpi(kDesignHeight, dpi), owner, nullptr, instance,
                              this);
}

TfrmRef::~TfrmRef() {
    // The owner's end may have destroyed the window already (WM_NCDESTROY clears the handle).
    if (window_ != nullptr) DestroyWindow(window_);
}

LRESULT CALLBACK TfrmRef::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == WM_NCDESTROY) {
        if (auto* self = reinterpret_cast<TfrmRef*>(GetWindowLongPtrW(window, GWLP_USERDATA))) self->window_ = nullptr;
    } else if (message == WM_CLOSE) {
        ShowWindow(window, SW_HIDE);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace corvalent::ui
