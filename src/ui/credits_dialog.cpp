/*
 * Builds a dialog template in memory as 16-bit words and runs it as a modal dialog. The
 * constructor writes the header, a static text for the credits lines and the OK button through
 * TemplateWriter; ShowModal later hands the stored words to the system. The header states the item
 * count before the items exist, so it has to agree with the Item calls that follow.
 */
#include "ui/credits_dialog.h"

#include <cstring>
#include <string_view>

#include "ui/startup_caption.h"

#ifndef CORVALENT_VERSION_TEXT
#define CORVALENT_VERSION_TEXT "0.9"
#endif

namespace corvalent::ui {
namespace {

// Predefined class ordinals of dialog templates; Item writes them after 0xFFFF, which takes the
// place of a class name.
constexpr std::uint16_t kButtonAtom = 0x0080;
constexpr std::uint16_t kStaticAtom = 0x0082;

// Writes a DLGTEMPLATE with its items (dialog units) into 16-bit words.
class TemplateWriter {
public:
    explicit TemplateWriter(std::vector<std::uint16_t>& words) : words_(words) {}

    // The order of the words is fixed by the template format. The point size and face at the end
    // belong there only because the style has DS_SETFONT.
    void Header(DWORD style, std::uint16_t itemCount, RECT box, std::wstring_view title) {
        Dword(style);
        Dword(0);
        words_.push_back(itemCount);
        Box(box);
        words_.push_back(0);  // no menu
        words_.push_back(0);  // the default dialog class
        Text(title);
        words_.push_back(8);  // point size of DS_SETFONT
        Text(L"MS Shell Dlg");
    }

    void Item(DWORD style, RECT box, std::uint16_t id, std::uint16_t classAtom, std::wstring_view text) {
        // With the title "Credits" the header takes 33 words, so one zero word goes in and the
        // first item starts at word 34.
        if (words_.size() % 2 != 0) words_.push_back(0);  // items start on a DWORD boundary
        Dword(style | WS_CHILD | WS_VISIBLE);
        Dword(0);
        Box(box);
        words_.push_back(id);
        words_.push_back(0xFFFF);
        words_.push_back(classAtom);
        Text(text);
        words_.push_back(0);  // no creation data
    }

private:
    void Dword(DWORD value) {
        words_.push_back(static_cast<std::uint16_t>(value & 0xFFFF));
        words_.push_back(static_cast<std::uint16_t>(value >> 16));
    }
    // In these rectangles right and bottom hold the width and height, not edges: the OK button is
    // 50 by 14 units.
    void Box(RECT box) {
        for (const LONG value : {box.left, box.top, box.right, box.bottom}) words_.push_back(static_cast<std::uint16_t>(value));
    }
    void Text(std::wstring_view text) {
        for (const wchar_t c : text) words_.push_back(static_cast<std::uint16_t>(c));
        words_.push_back(0);
    }

    std::vector<std::uint16_t>& words_;
};

INT_PTR CALLBACK CreditsProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    // TRUE lets the system put the focus on the first tab stop, the OK button.
    if (message == WM_INITDIALOG) return TRUE;
    // IDCANCEL also arrives for Esc and the close box.
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

}  // namespace

std::vector<std::wstring> CreditsLines() {
    const std::wstring build = kProgramIs64Bit ? L"x86_64" : L"i686";
    const std::string_view version = CORVALENT_VERSION_TEXT;
    return {L"Corvalent \x2014 user-mode hook and injection inspector",
            L"Version " + std::wstring(version.begin(), version.end()) + L" BETA, " + build + L" build",
            L"Finds inline patches, IAT/EAT redirections, vtable and data-pointer hooks, guard pages, "
            L"hardware breakpoints and injected code in running processes.",
            L"Disassembly by the Capstone engine."};
}

TdgSplashScreen::TdgSplashScreen() {
    const std::vector<std::wstring> lines = CreditsLines();
    TemplateWriter writer(template_);
    const DWORD style = DS_SETFONT | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    writer.Header(style, static_cast<std::uint16_t>(lines.size() + 1), {0, 0, 240, 104}, kTitle);
    // One rectangle per credits line. The header counts lines plus the button, 4 + 1 = 5, so a new
    // line needs a rectangle here too.
    const RECT boxes[] = {{10, 10, 220, 10}, {10, 24, 220, 10}, {10, 40, 220, 26}, {10, 68, 220, 10}};
    for (std::size_t i = 0; i < lines.size() && i < std::size(boxes); ++i)
        writer.Item(SS_LEFT | SS_NOPREFIX, boxes[i], static_cast<std::uint16_t>(100 + i), kStaticAtom, lines[i]);
    writer.Item(BS_DEFPUSHBUTTON | WS_TABSTOP, {95, 84, 50, 14}, IDOK, kButtonAtom, L"OK");
}

void TdgSplashScreen::ShowModal(HINSTANCE instance, HWND owner) const {
    // DLGTEMPLATE is the documented layout of these words; the cast only names it.
    const auto* dialogTemplate = reinterpret_cast<const DLGTEMPLATE*>(template_.data());
    DialogBoxIndirectParamW(instance, dialogTemplate, owner, CreditsProc, 0);
}

}  // namespace corvalent::ui
