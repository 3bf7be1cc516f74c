/*
 * Turns option values into captions and typed text into numbers, keeping every result usable for
 * out-of-range or unreadable input.
 */
#include "ui/option_texts.h"

#include <algorithm>

#include "core/format.h"
#include "ui/settings_file.h"

namespace corvalent::ui {

std::string DiscardModCaption(std::int32_t patchVal) {
    return Format("Discard Hooks in Modules with HUGE Patches (> %d Bytes) (Packed DLL?)", patchVal);
}

// The position is clamped first, so -2 gives level A and 7 becomes 3, which the default case
// answers with level D.
std::string_view VerbosityCaption(int position) {
    switch (ClampVerbosity(position)) {
    case 0: return "Level (A) Call/Vtable Indirection - Intermodular";
    case 1: return "Level (B) Call/Vtable Indirection - Local";
    case 2: return "Level (C) [.data] Ptr Indirection - Intermodular";
    default: return "Level (D) [.data] Ptr Indirection - Local";
    }
}

int ClampVerbosity(std::int32_t value) { return static_cast<int>(std::clamp<std::int32_t>(value, 0, 3)); }

std::int32_t SpinEditValue(std::string_view text) { return ParseIniInteger(text).value_or(0); }

}  // namespace corvalent::ui
