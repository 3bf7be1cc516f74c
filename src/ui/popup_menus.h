#pragma once
// The entries of the lists' context menus. Each page owns its menu and
// what its entries do.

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
    kDumpToFile1,              // "Dump to file..."
    // ppHook (the hook results list)
    kCopy,                     // "Copy Line(s)"
    kUnhook2,                  // "Unhook"
    kViewHexDiff1,             // "Follow in Disassembler"
    kDumpToFile2,              // "Dump to file..."
    // ppDisasm (the disassembly list)
    kCopyLines1,               // "Copy Line(s)"
};

struct MenuEntry {
    UINT command;
    const wchar_t* caption;
};

// A popup menu with the entries in order.
UniqueMenu MakePopupMenu(std::initializer_list<MenuEntry> entries);

}  // namespace corvalent::ui
