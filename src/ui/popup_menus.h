#pragma once
// The context menus of the main window's lists, with their entries. What the
// entries do belongs to the pages that own the lists.

#include <windows.h>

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

struct PopupMenus {
    UniqueMenu ppModule;
    UniqueMenu ppHook;
    UniqueMenu ppDisasm;
};

PopupMenus CreatePopupMenus();

}  // namespace corvalent::ui
