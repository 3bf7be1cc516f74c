#pragma once
// The engine carries its texts as UTF-8; the windows are Unicode. These
// convert at the window's edge.

#include <windows.h>

#include <string>
#include <string_view>

namespace corvalent::ui {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The window's text; empty when it has none.
std::wstring WindowText(HWND window);
void SetWindowTextUtf8(HWND window, std::string_view utf8);

}  // namespace corvalent::ui
