/*
 * Creates the verbosity group, the log page and the options page, and stores the window handles in
 * MainControls, where the event and layout code finds them. The caller points the builder at a
 * page first; for a group box the builder is pointed into the box, its children are created, and
 * it is then set back to the page if more controls follow there. Positions are design pixels
 * relative to the current parent, and the anchors say which edges follow it. Check marks and the
 * slider position are not set here: LoadSettings fills them in later.
 */
#include "ui/main_pages.h"

#include <commctrl.h>
#include <richedit.h>

#include <climits>
#include <tuple>

namespace corvalent::ui {
namespace {

constexpr unsigned akLeftTopRight = akLeft | akTop | akRight;

void Hide(HWND window) { ShowWindow(window, SW_HIDE); }

}  // namespace

void CreateVerbosityGroup(ControlBuilder& build, MainControls& c) {
    const Layout::Node page = build.Parent();
    Layout::Node verbosity = 0;
    // GroupBox returns the window and its layout node together; the node becomes the parent for
    // the controls inside the box.
    std::tie(c.gpVTable, verbosity) =
        build.GroupBox(L"VTable Hooks / [.data] Pointer Verbosity", {432, 308, 267, 69}, akLeftBottom);
    build.SetParent(verbosity);
    c.tbVerbos = build.Create(TRACKBAR_CLASSW, L"", WS_VISIBLE | WS_TABSTOP | TBS_HORZ | TBS_AUTOTICKS | TBS_BOTTOM, 0,
                              {11, 16, 254, 25}, akLeftTop);
    // Four positions, 0 to 3. LoadSettings limits DataVerbosity to the same range, so a new level
    // has to be added in both places.
    SendMessageW(c.tbVerbos, TBM_SETRANGE, FALSE, MAKELPARAM(0, 3));
    SendMessageW(c.tbVerbos, TBM_SETTICFREQ, 1, 0);
    c.lbVerbos = build.Label(L"", {13, 46, 250, kLabelHeight});
    build.FitLabelTo(L"Level (A) Call/Vtable Indirection - Intermodular");  // the widest level text
    // Gives the builder back as it was received; otherwise the caller's next controls would land
    // inside the group box.
    build.SetParent(page);
}

// The window class named by richEditClass must already be registered, which means its library is
// loaded before this call.
void CreateLogPage(ControlBuilder& build, MainControls& c, const wchar_t* richEditClass) {
    c.reReport = build.Create(richEditClass, L"",
                              WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL |
                                  ES_NOHIDESEL,
                              WS_EX_CLIENTEDGE, {8, 8, 701, 325}, akAll);
    // No size limit: the log grows until "Clear" is pressed.
    SendMessageW(c.reReport, EM_EXLIMITTEXT, 0, 0x7FFFFFFE);
    c.btClear = build.Button(L"Clear", {8, 340, 81, 33}, akLeftBottom);
}

void CreateOptionsPage(ControlBuilder& build, MainControls& c, MainLayoutNodes& nodes) {
    const Layout::Node page = build.Parent();
    std::tie(c.gpOptions, nodes.gpOptions) = build.GroupBox(L"Options", {8, 8, 701, 97}, akLeftTopRight);
    build.SetParent(nodes.gpOptions);
    c.cbHomo = build.CheckBox(
        L"Treat imports from homonymous images as IAT Hook (e.g. comctl32.dll multi-version-images)",
        {8, 16, 513, kCheckHeight});
    c.cbSaveMod = build.CheckBox(L"Use Global Exportlist [ModuleDataBase.dat] ", {8, 24, 233, kCheckHeight});
    // The box exists but stays hidden; LoadSettings and cbSaveModClick still use its handle. Its
    // row at 24 lies between those at 16 and 32, so showing it would also need a new place for it.
    Hide(c.cbSaveMod);
    // Sized for the widest limit its caption can show; the caption itself comes with the settings.
    c.cbDiscardMod = build.CheckBox(L"Discard Hooks in Modules with HUGE Patches (> -2147483648 Bytes) (Packed DLL?)",
                                    {8, 32, 401, kCheckHeight});
    c.sePatch = build.Create(WC_EDITW, L"100", WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE,
                             {8, 56, 104, 22}, akLeftTop);
    // The arrows stand directly right of the edit, at 8 + 104 = 112. The style lacks
    // UDS_SETBUDDYINT, so the control does not write the number itself; StepSpinEdit does that on
    // UDN_DELTAPOS.
    c.sePatchButtons = build.Create(UPDOWN_CLASSW, L"", WS_VISIBLE | UDS_ARROWKEYS | UDS_NOTHOUSANDS | UDS_HOTTRACK, 0,
                                    {112, 56, 17, 22}, akLeftTop);
    // The buddy link is what lets UDS_ARROWKEYS step the value with the up and down keys while the
    // edit has the focus.
    SendMessageW(c.sePatchButtons, UDM_SETBUDDY, reinterpret_cast<WPARAM>(c.sePatch), 0);
    // Without a range an up-down control runs from 100 to 0, where the up arrow counts down. A
    // lower end below the upper one makes up mean more.
    SendMessageW(c.sePatchButtons, UDM_SETRANGE32, static_cast<WPARAM>(INT_MIN + 1), INT_MAX);

    build.SetParent(page);
    std::tie(c.gpTrouble, nodes.gpTrouble) = build.GroupBox(L"Troubleshooting", {8, 112, 701, 89}, akLeftTopRight);
    build.SetParent(nodes.gpTrouble);
    c.Label1 = build.Label(L"If the target crashes upon scanning. Try to modify these options.", {8, 16, 0, kLabelHeight});
    c.cbGuard = build.CheckBox(L"Temporarily unprotect guarded memory regions (PAGE_GUARD)", {8, 40, 361, kCheckHeight});
    c.cbSuspend = build.CheckBox(L"Temporarily suspend process for reading memory and getting Thread Contexts",
                                 {8, 56, 433, kCheckHeight});

    build.SetParent(page);
    c.Button1 = build.Button(L"-= Credits =-", {8, 208, 89, 25});
}

}  // namespace corvalent::ui
