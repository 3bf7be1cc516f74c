#pragma once
// The class-instance browser: the texts of a traced vtable's three value
// labels and of its method rows, and the colour of a modified slot.

#include <array>
#include <cstddef>
#include <string>

#include "discovery/process.h"
#include "discovery/vtables.h"
#include "views/row_paint.h"

namespace corvalent::views {

struct VtableLabels {
    std::string ownerModule;  // "%s [0x%.8x]": the module holding the vtable and its base
    std::string baseAddress;  // "0x%.8x": slot 0
    std::string size;         // "0x%x (%d Methods)"
};
VtableLabels VtableLabelTexts(const TVtable& vtable);

// Entry address, method address ("0x%.8x", or for a modified slot where it
// leads now and into which listed entry), "Original" or "Modified".
std::array<std::string, 3> MethodRowTexts(const TVtable& vtable, std::size_t index);

RowPaint MethodRowPaint(const TVirtualMethod& method);

}  // namespace corvalent::views
