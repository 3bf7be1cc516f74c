#pragma once
// The controls of the main window, by their design names; the pages that
// own their controls (TModulesPage, THooksPage, TDisasmPage, TClassesPage) keep them.

#include <windows.h>

#include <array>

#include "ui/layout.h"

namespace corvalent::ui {

inline constexpr int kPageCount = 6;
// Page indexes of `pgMain`.
enum PageIndex : int {
    kPageModules = 0,
    kPageHooks = 1,
    kPageDisassembler = 2,
    kPageClasses = 3,
    kPageLog = 4,
    kPageOptions = 5,
};

struct MainControls {
    HWND pgMain = nullptr;
    HWND pbBar = nullptr;
    HWND sbar = nullptr;
    // TabSheet5, TabSheet1, TabSheet3, TabSheet2, TabSheet4, TabSheet6 by page index.
    std::array<HWND, kPageCount> pages{};

    // "Modules": the page's own controls (TModulesPage).

    // "Usermode Hooks": the verbosity group (a setting); the rest is THooksPage's.
    HWND gpVTable = nullptr;
    HWND tbVerbos = nullptr;
    HWND lbVerbos = nullptr;

    // "Disassembler": TDisasmPage's.

    // "Class-Instance-Browser": TClassesPage's.

    // "Log"
    HWND reReport = nullptr;
    HWND btClear = nullptr;

    // "GlobalOptions"
    HWND gpOptions = nullptr;
    HWND cbHomo = nullptr;
    HWND cbSaveMod = nullptr;
    HWND cbDiscardMod = nullptr;
    HWND sePatch = nullptr;
    HWND sePatchButtons = nullptr;  // the up-down arrows of the spin edit
    HWND gpTrouble = nullptr;
    HWND Label1 = nullptr;
    HWND cbGuard = nullptr;
    HWND cbSuspend = nullptr;
    HWND Button1 = nullptr;
};

// Layout nodes that code other than the page builders needs.
struct MainLayoutNodes {
    Layout::Node form = 0;  // the client area above the status bar
    Layout::Node pgMain = 0;
    std::array<Layout::Node, kPageCount> pages{};
    Layout::Node gpOptions = 0;
    Layout::Node gpTrouble = 0;
};

}  // namespace corvalent::ui
