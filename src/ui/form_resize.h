#pragma once
// How the "Disassembler" page divides its height: the instruction list and
// the hex view each take half of any change of the window's outer height.

#include <windows.h>

namespace corvalent::ui {

struct DisassemblerHeights {
    int listHeight;  // lvDisasm
    int gap;         // between lvDisasm and HexDump
    int dumpHeight;  // HexDump
};

// For a window of `outerHeight` pixels at `dpi`: at the design height (489
// at 96 DPI) both views are 177 high with 10 between them.
DisassemblerHeights SplitDisassemblerPage(int outerHeight, UINT dpi);

}  // namespace corvalent::ui
