/*
 * Builds a popup menu entry by entry; if creation fails, the empty handle is returned without
 * entries.
 */
#include "ui/popup_menus.h"

namespace corvalent::ui {

UniqueMenu MakePopupMenu(std::initializer_list<MenuEntry> entries) {
    UniqueMenu menu(CreatePopupMenu());
    if (menu)
        for (const MenuEntry& entry : entries) AppendMenuW(menu.Get(), MF_STRING, entry.command, entry.caption);
    return menu;
}

}  // namespace corvalent::ui
