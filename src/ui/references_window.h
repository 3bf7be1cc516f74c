#pragma once
// The references window `frmRef`: a window of its own, hidden until the
// modules page shows the code references of an entry in it. It holds no
// content yet; closing it hides it.

#include <windows.h>

namespace corvalent::ui {

class TfrmRef {
public:
    static constexpr wchar_t kClassName[] = L"TfrmRef";
    static constexpr wchar_t kCaption[] = L"References";

    TfrmRef(HINSTANCE instance, HWND owner);
    ~TfrmRef();
    TfrmRef(const TfrmRef&) = delete;
    TfrmRef& operator=(const TfrmRef&) = delete;

    HWND Handle() const { return window_; }

private:
    static bool RegisterWindowClass(HINSTANCE instance);
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND window_ = nullptr;
};

inline TfrmRef* frmRef = nullptr;

}  // namespace corvalent::ui
