#pragma once
// The system's texts are wide; the engine carries them as UTF-8. These
// convert at the system's edge. A text the other form cannot hold exactly
// (an unpaired surrogate, bytes that are not UTF-8) keeps U+FFFD in place of
// the part that is not a character: a name is never made to read as another.

#include <string>
#include <string_view>

namespace corvalent::win32 {

std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

}  // namespace corvalent::win32
