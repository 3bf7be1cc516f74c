#include "ui/popup_menus.h"

#include <initializer_list>
#include <utility>

namespace corvalent::ui {
namespace {

UniqueMenu MenuOf(std::initializer_list<std::pair<UINT, const wchar_t*>> entries) {
    UniqueMenu menu(CreatePopupMenu());
    if (menu)
        for (const auto& [command, caption] : entries) AppendMenuW(menu.Get(), MF_STRING, command, caption);
    return menu;
}

}  // namespace

PopupMenus CreatePopupMenus() {
    PopupMenus menus;
    menus.ppModule = MenuOf({{kS1, L"Copy Full Path"},
                             {kS2, L"Copy Line(s)"},
                             {kS3, L"NULL Region Memory"},
                             {kShowCodeReferences1, L"Show Code References"},
                             {kFollowinDump1, L"Follow in Dump"}});
    menus.ppHook = MenuOf({{kCopy, L"Copy Line(s)"}, {kUnhook2, L"Unhook"}, {kViewHexDiff1, L"Follow in Disassembler"}});
    menus.ppDisasm = MenuOf({{kCopyLines1, L"Copy Line(s)"}});
    return menus;
}

}  // namespace corvalent::ui
