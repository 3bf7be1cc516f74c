#pragma once
// The rows and caption of the references window.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "discovery/references.h"
#include "views/row_paint.h"

namespace corvalent::views {

inline constexpr int kReferenceColumnCount = 4;
// Rows are published to the window, and the caption counts up, in steps of this many.
inline constexpr std::size_t kReferenceCaptionStep = 200;

// Origin ("[0x%.8x] %s+0x%x"), instruction type, target (module and export,
// or module and offset), and "self-reference" or nothing.
std::array<std::string, kReferenceColumnCount> ReferenceRowTexts(const TReference& reference);

RowPaint ReferenceRowPaint(const TReference& reference);

// "References for NAME  (DONE / COUNT references)" while filling.
std::string ReferencesProgressCaption(std::string_view moduleName, std::size_t done, std::size_t count);
// "References for NAME  (COUNT references)" when filled.
std::string ReferencesFinalCaption(std::string_view moduleName, std::size_t count);

// Columns 0 to 2 sort by their texts, letters a to z compared without case;
// ascending when the column's flag (flipped before sorting) is set.
int CompareReferenceTexts(std::string_view left, std::string_view right, bool flag);

}  // namespace corvalent::views
