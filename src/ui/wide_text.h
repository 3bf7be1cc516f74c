#pragma once
// The engine keeps its texts in the system's ANSI code page; the windows are
// Unicode. These convert at the window's edge.

#include <windows.h>

#include <string>
#include <string_view>

namespace corvalent::ui {

std::wstring Widen(std::string_view ansi);
std::string Narrow(std::wstring_view wide);

// The window's text; empty when it has none.
std::wstring WindowText(HWND window);
void SetWindowTextAnsi(HWND window, std::string_view ansi);

}  // namespace corvalent::ui
