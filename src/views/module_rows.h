#pragma once
// The rows of the modules list: which entries are shown, the texts of their
// five columns, their colours, and the order of a sorted column.

#include <array>
#include <string>

#include "discovery/module.h"
#include "views/row_paint.h"

namespace corvalent::views {

// The four listing check boxes of the modules page.
struct ModuleRowFilter {
    bool showPageFile = false;
    bool showMappedFiles = true;
    bool showInjections = true;
    bool showExecutableRegions = true;
};

inline constexpr int kModuleColumnCount = 5;
enum ModuleColumn : int { kModuleName = 0, kModuleBase, kModuleSize, kModuleInfo, kModulePath };

bool IsModuleRowShown(TModuleKind kind, const ModuleRowFilter& filter);

// Name, "0x" and the base, "0x" and the size, info, path. Addresses of a
// 64-bit process have 16 digits, else 8.
std::array<std::string, kModuleColumnCount> ModuleRowTexts(const TModule& module);

RowPaint ModuleRowPaint(const TModule& module);

// The order of two rows by the texts of one column after its sort flag was
// flipped to `flag`: text columns ascend when it is set, the number columns
// (base and size) put larger values first when it is set.
int CompareModuleRows(const std::string& left, const std::string& right, int column, bool flag);

}  // namespace corvalent::views
