#pragma once
// The credits dialog `dgSplashScreen`: a plain modal dialog with the
// program's credits and an OK button.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvalent::ui {

class TdgSplashScreen {
public:
    static constexpr wchar_t kTitle[] = L"Credits";

    TdgSplashScreen();
    // Shows the dialog modally over `owner` and returns when it is closed.
    void ShowModal(HINSTANCE instance, HWND owner) const;

private:
    std::vector<std::uint16_t> template_;  // the dialog's in-memory template
};

// The texts the dialog shows, line by line.
std::vector<std::wstring> CreditsLines();

inline TdgSplashScreen* dgSplashScreen = nullptr;

}  // namespace corvalent::ui
