#pragma once
// What start-up adds to the window caption and the log about the program's
// word size: the x86_64 build is a 64-bit program and says so; the i686
// build says whether it runs under WOW64 and then warns that 64-bit
// processes are beyond it.

#include <string_view>

namespace corvalent::ui {

inline constexpr bool kProgramIs64Bit = sizeof(void*) == 8;
inline constexpr std::string_view kWow64Hint = "[-Hint-] 64-Bit processes are not supported yet";

struct WordSizeNote {
    std::string_view captionSuffix;
    bool showWow64Hint;
};

WordSizeNote DescribeWordSize(bool programIs64Bit, bool hostIsWow64);

}  // namespace corvalent::ui
