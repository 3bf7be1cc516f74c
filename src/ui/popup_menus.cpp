#include "ui/popup_menus.h"

namespace corvalent::ui {

UniqueMenu MakePopupMenu(std::initializer_list<MenuEntry> entries) {
    UniqueMenu menu(CreatePopupMenu());
    if (menu)
        for (const MenuEntry& entry : entries) AppendMenuW(menu.Get(), MF_STRING, entry.command, entry.caption);
    return menu;
}

PopupMenus CreatePopupMenus() {
    PopupMenus menus;
    menus.ppHook =
        MakePopupMenu({{kCopy, L"Copy Line(s)"}, {kUnhook2, L"Unhook"}, {kViewHexDiff1, L"Follow in Disassembler"}});
    menus.ppDisasm = MakePopupMenu({{kCopyLines1, L"Copy Line(s)"}});
    return menus;
}

}  // namespace corvalent::ui
