#include "ui/wide_text.h"

#include "target/win32/utf8_text.h"

namespace corvalent::ui {

std::wstring Widen(std::string_view utf8) { return win32::Utf8ToWide(utf8); }

std::string Narrow(std::wstring_view wide) { return win32::WideToUtf8(wide); }

std::wstring WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    if (length <= 0) return {};
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    text.resize(copied > 0 ? static_cast<std::size_t>(copied) : 0);
    return text;
}

void SetWindowTextUtf8(HWND window, std::string_view utf8) { SetWindowTextW(window, Widen(utf8).c_str()); }

}  // namespace corvalent::ui
