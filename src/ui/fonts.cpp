/*
 * Creates one font per role for a single DPI and hands them out by role. A set keeps its DPI for
 * life, so another DPI needs another FontSet.
 */
#include "ui/fonts.h"

#include "ui/dpi.h"

namespace corvalent::ui {
namespace {

UniqueFont MakeFont(const wchar_t* face, int designHeight, bool bold, bool underline, UINT dpi) {
    // The scaling keeps the sign, so a negative height still means character height: -11 at 144
    // DPI becomes -17.
    return UniqueFont(CreateFontW(ScaleToDpi(designHeight, dpi), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE,
                                  underline ? TRUE : FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                  CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face));
}

}  // namespace

FontSet::FontSet(UINT dpi)
    : dpi_(dpi),
      form_(MakeFont(L"Tahoma", -11, false, false, dpi)),
      formBold_(MakeFont(L"Tahoma", -11, true, false, dpi)),
      formBoldUnderline_(MakeFont(L"Tahoma", -11, true, true, dpi)),
      processList_(MakeFont(L"Tahoma", -12, true, false, dpi)),
      processLabel_(MakeFont(L"MS Sans Serif", -13, true, false, dpi)),
      hexDump_(MakeFont(L"Courier New", -15, true, false, dpi)) {}

HFONT FontSet::Get(FontRole role) const {
    switch (role) {
    case FontRole::Form: return form_.Get();
    case FontRole::FormBold: return formBold_.Get();
    case FontRole::FormBoldUnderline: return formBoldUnderline_.Get();
    case FontRole::ProcessList: return processList_.Get();
    case FontRole::ProcessLabel: return processLabel_.Get();
    case FontRole::HexDump: return hexDump_.Get();
    }
    // Reached only by a value outside the enumeration, which gets the form's font.
    return form_.Get();
}

}  // namespace corvalent::ui
