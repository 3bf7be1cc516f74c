#pragma once
// The fonts of the main window, made for one DPI. Heights are the design's
// character heights (negative: without internal leading) at 96 DPI.

#include <windows.h>

#include "ui/win_handles.h"

namespace corvalent::ui {

enum class FontRole {
    Form,             // "Tahoma", height -11: every control that has no font of its own
    FormBold,         // the same, bold (value labels, the class list)
    FormBoldUnderline,
    ProcessList,      // "Tahoma" bold, height -12
    ProcessLabel,     // "MS Sans Serif" bold, height -13
    HexDump,          // "Courier New" bold, height -15
};

class FontSet {
public:
    explicit FontSet(UINT dpi);
    HFONT Get(FontRole role) const;
    UINT Dpi() const { return dpi_; }

private:
    UINT dpi_;
    UniqueFont form_;
    UniqueFont formBold_;
    UniqueFont formBoldUnderline_;
    UniqueFont processList_;
    UniqueFont processLabel_;
    UniqueFont hexDump_;
};

}  // namespace corvalent::ui
