#include "views/module_rows.h"

#include "core/format.h"
#include "discovery/process.h"
#include "views/list_order.h"

namespace corvalent::views {

bool IsModuleRowShown(TModuleKind kind, const ModuleRowFilter& filter) {
    switch (kind) {
    case mkModule:
    case mkHiddenImage: return true;
    case mkMappedFile: return filter.showMappedFiles;
    case mkExecRegion: return filter.showExecutableRegions;
    case mkPagefile: return filter.showPageFile;
    case mkSelfCode:
    case mkInjectedCode: return filter.showInjections;
    }
    return false;
}

std::array<std::string, kModuleColumnCount> ModuleRowTexts(const TModule& module) {
    const bool is64 = module.Owner != nullptr && module.Owner->Is64Bit;
    const std::string number = AddressFormat("0x%.8x", is64);
    return {module.Name, Format(number, module.Base), Format(number, module.Size), module.Info, module.Path};
}

RowPaint ModuleRowPaint(const TModule& module) {
    RowPaint paint;
    switch (module.Kind) {
    case mkModule: paint.text = kBlue; break;
    case mkMappedFile: paint.background = kLime; break;
    case mkHiddenImage:
    case mkInjectedCode: paint.background = kRed; break;
    case mkExecRegion: paint.background = kAqua; break;
    case mkSelfCode: paint.background = kYellow; break;
    case mkPagefile: break;
    }
    paint.bold = module.IsMainImage;
    return paint;
}

int CompareModuleRows(const std::string& left, const std::string& right, int column, bool flag) {
    if (column == kModuleBase || column == kModuleSize) {
        const std::int64_t a = ReadColumnNumber(left);
        const std::int64_t b = ReadColumnNumber(right);
        const int ascending = a < b ? -1 : (a > b ? 1 : 0);
        return Directed(ascending, !flag);
    }
    return Directed(CompareUpperAscii(left, right), flag);
}

}  // namespace corvalent::views
