#include "views/reference_rows.h"

#include "core/format.h"
#include "discovery/module_list.h"
#include "views/list_order.h"

namespace corvalent::views {

std::array<std::string, kReferenceColumnCount> ReferenceRowTexts(const TReference& reference) {
    std::array<std::string, kReferenceColumnCount> texts;
    if (const TModule* module = reference.Module) {
        const bool is64 = module->Owner != nullptr && module->Owner->Is64Bit;
        texts[0] = Format(AddressFormat("[0x%.8x] %s+0x%x", is64), reference.Origin, module->Name,
                          reference.Origin - module->Base);
    }
    texts[1] = reference.InstructionType;
    if (reference.TargetModule != nullptr) texts[2] = FormatAddress(*reference.TargetModule, reference.Target, false);
    if (reference.IsSelf) texts[3] = "self-reference";
    return texts;
}

RowPaint ReferenceRowPaint(const TReference& reference) {
    RowPaint paint;
    if (reference.IsSelf) paint.background = kYellow;
    return paint;
}

std::string ReferencesProgressCaption(std::string_view moduleName, std::size_t done, std::size_t count) {
    return "References for " + std::string(moduleName) + "  (" + std::to_string(done) + " / " +
           std::to_string(count) + " references)";
}

std::string ReferencesFinalCaption(std::string_view moduleName, std::size_t count) {
    return "References for " + std::string(moduleName) + "  (" + std::to_string(count) + " references)";
}

int CompareReferenceTexts(std::string_view left, std::string_view right, bool flag) {
    return Directed(CompareUpperAscii(left, right), flag);
}

}  // namespace corvalent::views
