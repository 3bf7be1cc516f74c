#include "ui/wide_text.h"

#include <limits>

#include "target/win32/ansi_text.h"

namespace corvalent::ui {

std::wstring Widen(std::string_view ansi) {
    if (ansi.empty() || ansi.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
    const int length = static_cast<int>(ansi.size());
    const int needed = MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, nullptr, 0);
    if (needed <= 0) return {};
    std::wstring result(static_cast<std::size_t>(needed), L'\0');
    const int written = MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, result.data(), needed);
    result.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return result;
}

std::string Narrow(std::wstring_view wide) { return win32::WideToAnsi(wide); }

std::wstring WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    if (length <= 0) return {};
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    text.resize(copied > 0 ? static_cast<std::size_t>(copied) : 0);
    return text;
}

void SetWindowTextAnsi(HWND window, std::string_view ansi) { SetWindowTextW(window, Widen(ansi).c_str()); }

}  // namespace corvalent::ui
