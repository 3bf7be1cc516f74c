#pragma once
// Texts and values of the option controls.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalent::ui {

// The caption of `cbDiscardMod` for the huge-patch limit.
std::string DiscardModCaption(std::int32_t patchVal);

// The caption of `lbVerbos` for a position of the verbosity track bar (0 to 3).
std::string_view VerbosityCaption(int position);

// The track bar keeps its position within 0 to 3.
int ClampVerbosity(std::int32_t value);

// The value of the spin edit for its text: the text read as an integer, or 0
// (the spin edit's minimum) when it does not read as one.
std::int32_t SpinEditValue(std::string_view text);

}  // namespace corvalent::ui
