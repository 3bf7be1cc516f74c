#pragma once
// The system's wide texts in the ANSI code page, the form the engine works in.

#include <string>
#include <string_view>

namespace corvalent::win32 {

std::string WideToAnsi(std::wstring_view text);

}  // namespace corvalent::win32
