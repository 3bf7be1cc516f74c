#pragma once
// The context menus of the main window's lists, with their entries. What the
// entries do belongs to the pages that own the lists.

#include <windows.h>

#include <initializer_list>

#include "ui/win_handles.h"

namespace corvalent::ui {

// Command identifiers of the entries, named after them.
enum MenuCommand : UINT {
    // ppModule (the modules list)
    kS1 = 40001,               // "Copy Full Path"
    kS2,                       // "Copy Line(s)"
    kS3,                       // "NULL Region Memory"
    kShowCodeReferences1,      // "Show Code References" / "Get Code References"
    kFollowinDump1,            // "Follow in Dump"
    // ppHook (the hook results list)
    kCopy,                     // "Copy Line(s)"
    kUnhook2,                  // "Unhook"
    kViewHexDiff1,             // "Follow in Disassembler"
    // ppDisasm (the disassembly list)
    kCopyLines1,               // "Copy Line(s)"
};

struct MenuEntry {
    UINT command;
    const wchar_t* caption;
};

// A popup menu with the entries in order.
UniqueMenu MakePopupMenu(std::initializer_list<MenuEntry> entries);

// The menus of the pages that do not own theirs yet.
struct PopupMenus {
    UniqueMenu ppHook;
    UniqueMenu ppDisasm;
};

PopupMenus CreatePopupMenus();

}  // namespace corvalent::ui
