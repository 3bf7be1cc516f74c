// What the main window does when it is created, shown and closed, its
// buttons, and the routing of its controls' notifications.
#include <windows.h>
#include <commctrl.h>

#include "core/activity.h"
#include "core/log.h"
#include "discovery/module_list.h"
#include "target/host_checks.h"
#include "ui/background_work.h"
#include "ui/busy_state.h"
#include "ui/credits_dialog.h"
#include "ui/dpi.h"
#include "ui/list_view.h"
#include "ui/main_form.h"
#include "ui/message_pump.h"
#include "ui/startup_caption.h"
#include "ui/wide_text.h"

namespace corvalent::ui {
namespace {

constexpr COLORREF kNavy = RGB(0, 0, 128);

}  // namespace

void TfrmMain::FormCreate() {
    SetStatusText("Idle");
    LoadSettings();
}

// The start-up work in FormShow runs once, after the first ShowWindow and UpdateWindow have put
// the window on the screen. The flag is set before the call because FormShow can open message
// boxes, which dispatch messages; a Show reached from there must not start it all again. Later
// calls only change the show state.
void TfrmMain::Show(int showCommand) {
    ShowWindow(window_, showCommand);
    UpdateWindow(window_);
    if (shown_) return;
    shown_ = true;
    FormShow();
}

void TfrmMain::FormShow() {
    // The flag limits the search to the system directory, so a psapi.dll lying beside the program
    // or in the current directory is not picked up.
    psapi_.Reset(LoadLibraryExW(L"psapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!DetectOsVersion(context_.system)) {
        ShowError("Only NT-Systems are supported");
        // This sets the ending flag, posts the quit request and returns. The rest of this method
        // still runs before the main message loop can act on it.
        RequestApplicationEnd();
    } else {
        LogNoticeFmt("Corvalent is running on: %s", OsVersionText);
    }
    // A refusal does not end the program: it is shown and logged, and the listing below goes on
    // with the rights there are.
    if (!context_.system.EnablePrivilege("SeDebugPrivilege", true)) {
        ShowError("Cannot acquire debug privileges! Results may be unsatisfactory.");
        LogError("Cannot acquire debug privileges!");
    } else {
        LogSuccess("SeDebugPrivilege acquired!");
    }
    // The process list asks each process for its WOW64 state when the host
    // runs under WOW64, so the host's own state is known before the first listing.
    HostIsWow64 = IsHostWow64(context_.system);
    FillProcessList();
    // The new caption is built on the text the window has now, so a second run would append the
    // system name again.
    std::wstring caption = WindowText(window_) + L" Running on " + Widen(OsVersionText);
    const WordSizeNote wordSize = DescribeWordSize(kProgramIs64Bit, HostIsWow64);
    if (wordSize.showWow64Hint) LogHint(kWow64Hint);
    caption += Widen(wordSize.captionSuffix);
    SetWindowTextW(window_, caption.c_str());
}

// Closing takes one of two ways. With work in progress the process is terminated on the spot;
// otherwise the window is disabled and destroyed in the normal manner. The ending flag is set
// first in both cases, which also keeps PumpPendingMessages from dispatching more messages.
void TfrmMain::FormCloseQuery() {
    RequestApplicationEnd();
    if (Busy) {
        // Background work may hold any lock of the process: nothing more runs,
        // no clean-up and no settings, the process just ends.
        Busy = false;
        RequestStop(true);
        Aborted = true;
        MessageBeep(MB_ICONHAND);
        TerminateProcess(GetCurrentProcess(), 1);
    }
    // Input is cut off before the window is destroyed, so that no click or key can start new work
    // on the page control or the module list during the teardown.
    EnableWindow(controls_.pgMain, FALSE);
    EnableWindow(modulesPage_->Controls().lvModules, FALSE);
    EnableWindow(window_, FALSE);
    DestroyWindow(window_);
}

void TfrmMain::btClearClick() { ClearLog(); }

void TfrmMain::Button1Click() {
    if (dgSplashScreen != nullptr) dgSplashScreen->ShowModal(instance_, window_);
}

// The first Esc during work asks for a stop and returns true, which DispatchOne takes as "key used
// up". With nothing running, or a stop already requested, it returns false and the key gets its
// ordinary dialog handling.
bool TfrmMain::OnEscape() {
    if (!Busy || StopRequested()) return false;
    RequestStop(true);
    LogText("Stopping at the next module...");
    return true;
}

void TfrmMain::FillProcessList() {
    // Every view of the old records goes before the records do.
    DropScanOf(nullptr);
    modulesPage_->FillProcessList();
}

// A null argument matches whatever was scanned last; a process other than the last scanned one
// leaves the results alone. The rows and the class browser are emptied before the scan data they
// show is released. Clearing lastScanned_ at the end makes a repeated call do nothing.
void TfrmMain::DropScanOf(const TProcess* process) {
    if (lastScanned_ == nullptr || (process != nullptr && process != lastScanned_)) return;
    hooksPage_->ClearRows();
    ResetClassBrowser();
    for (const auto& module : lastScanned_->Modules) module->ReleaseScanData();
    lastScanned_->Hooks.reset();
    lastScanned_ = nullptr;
}

void TfrmMain::FollowFinding(const THook& finding) {
    if (!disasmPage_->ViewHexDiff1Click(finding)) return;
    // TCM_SETCURSEL sends neither TCN_SELCHANGING nor TCN_SELCHANGE, so pgMainChanging is not
    // asked and ShowPage has to be called by hand. Without it the tab would change but the old
    // page would stay visible.
    SendMessageW(controls_.pgMain, TCM_SETCURSEL, kPageDisassembler, 0);
    ShowPage(kPageDisassembler);
}

void TfrmMain::FollowModuleInDump(TModule& module) {
    if (!disasmPage_->FollowinDump1Click(module)) return;
    SendMessageW(controls_.pgMain, TCM_SETCURSEL, kPageDisassembler, 0);
    ShowPage(kPageDisassembler);
}

// For process id 1234 the edit shows "[1234]". The hooks page is brought forward before
// btScanClick starts, so it is the visible page while the scan runs.
void TfrmMain::ScanFromModulesPage(TProcess& process) {
    SetWindowTextW(hooksPage_->Controls().edProcess, (L"[" + std::to_wstring(process.Pid) + L"]").c_str());
    SendMessageW(controls_.pgMain, TCM_SETCURSEL, kPageHooks, 0);
    ShowPage(kPageHooks);
    hooksPage_->btScanClick(process);
}

bool TfrmMain::RunInBackground(std::function<void()> work, int priority) {
    return RunBusy(queue_, std::move(work), priority);
}

void TfrmMain::ShowError(const char* text) {
    MessageBoxW(window_, Widen(text).c_str(), L"[Corvalent] Error", MB_OK | MB_ICONSTOP);
}

// A value is the answer to the message; an empty result leaves the answer to the caller. Pages are
// asked first, in the order of pages_, and the first one that recognises the control ends the
// search. The form's own handlers see only what no page claimed.
std::optional<LRESULT> TfrmMain::OnControlMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND: {
        const auto from = reinterpret_cast<HWND>(lParam);
        for (TPage* page : pages_)
            if (page->OnCommand(from, HIWORD(wParam))) return std::nullopt;
        OnCommand(from, HIWORD(wParam));
        return std::nullopt;
    }
    case WM_NOTIFY: {
        auto& header = *reinterpret_cast<NMHDR*>(lParam);
        for (TPage* page : pages_)
            if (const auto answer = page->OnNotify(header)) return answer;
        return OnNotify(header);
    }
    case WM_CONTEXTMENU:
        for (TPage* page : pages_)
            if (page->OnContextMenu(reinterpret_cast<HWND>(wParam), lParam)) return 0;
        return std::nullopt;
    // A trackbar can send several of these for one movement, including one at its end. The
    // position is therefore read from the control and compared with the last one handled, so
    // tbVerbosChange runs only on a real change.
    case WM_HSCROLL:
        if (reinterpret_cast<HWND>(lParam) == controls_.tbVerbos &&
            SendMessageW(controls_.tbVerbos, TBM_GETPOS, 0, 0) != verbosityPosition_)
            tbVerbosChange();
        return std::nullopt;
    case WM_CTLCOLORSTATIC:
        return OnColorStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
    default:
        return std::nullopt;
    }
}

void TfrmMain::OnCommand(HWND from, UINT code) {
    // An edit also sends EN_CHANGE when SetSpinEditValue writes its text, so typed, stepped and
    // loaded values all reach PatchVal through this one handler.
    if (code == EN_CHANGE && from == controls_.sePatch) return sePatchChange();
    if (code != BN_CLICKED) return;
    if (from == controls_.btClear) btClearClick();
    else if (from == controls_.Button1) Button1Click();
    else if (from == controls_.cbSaveMod) cbSaveModClick();
    else if (from == controls_.cbDiscardMod) cbExportsClick();
    else if (from == controls_.cbHomo) cbHomoClick();
    else if (from == controls_.cbGuard) cbGuardClick();
    else if (from == controls_.cbSuspend) cbSuspendClick();
}

std::optional<LRESULT> TfrmMain::OnNotify(NMHDR& header) {
    if (header.hwndFrom == controls_.pgMain) {
        // The sense is reversed: for the tab control TRUE means "stay on this tab", while
        // pgMainChanging returns true to allow the change.
        if (header.code == TCN_SELCHANGING) return pgMainChanging() ? FALSE : TRUE;
        if (header.code == TCN_SELCHANGE)
            ShowPage(static_cast<int>(SendMessageW(controls_.pgMain, TCM_GETCURSEL, 0, 0)));
        return 0;
    }
    if (header.hwndFrom == controls_.sePatchButtons && header.code == UDN_DELTAPOS) {
        StepSpinEdit(reinterpret_cast<NMUPDOWN&>(header).iDelta);
        return TRUE;  // the edit's text is the value; the arrows keep no position of their own
    }
    // The sender is the header inside the list view, not the list view itself, so the headers are
    // fetched for comparison. Either character form of the code may arrive; mask and cxy lie at
    // the same place in both structures, so one cast serves both.
    if (header.code == HDN_ITEMCHANGINGW || header.code == HDN_ITEMCHANGINGA) {
        const auto& change = reinterpret_cast<NMHEADERW&>(header);
        const HWND processHeader =
            reinterpret_cast<HWND>(SendMessageW(modulesPage_->Controls().lvProcesses, LVM_GETHEADER, 0, 0));
        const HWND classHeader =
            reinterpret_cast<HWND>(SendMessageW(classesPage_->Controls().lvClasses, LVM_GETHEADER, 0, 0));
        const bool limited = header.hwndFrom == processHeader || header.hwndFrom == classHeader;
        if (limited && change.pitem != nullptr && (change.pitem->mask & HDI_WIDTH) != 0) {
            // The one column of these lists stays between 190 and 300 design pixels wide.
            const UINT dpi = fonts_->Dpi();
            const int width = change.pitem->cxy;
            const bool outside = width < ScaleToDpi(190, dpi) || width > ScaleToDpi(300, dpi);
            // TRUE refuses the new width. Both limits themselves are allowed: at one and a half
            // times the design DPI, 285 and 450 pass while 284 and 451 do not.
            return outside ? TRUE : FALSE;
        }
    }
    return std::nullopt;
}

// The returned brush fills the control and SetBkColor fills the cells behind the letters, so both
// must have the same colour. The system brush is shared and must not be deleted; noAccessBrush_
// has to live as long as the control is painted with it.
std::optional<LRESULT> TfrmMain::OnColorStatic(HDC dc, HWND control) {
    if (control == controls_.lbVerbos) {
        SetTextColor(dc, kNavy);
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    if (control == modulesPage_->Controls().spReadWrite) {
        SetBkColor(dc, RGB(255, 0, 0));
        return reinterpret_cast<LRESULT>(noAccessBrush_.Get());
    }
    return std::nullopt;
}

}  // namespace corvalent::ui
