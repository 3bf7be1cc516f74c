// The option controls: loading the settings into them, and the handlers that
// keep the option variables in step with them.
#include <windows.h>
#include <commctrl.h>

#include <limits>
#include <string>

#include "core/options.h"
#include "ui/main_form.h"
#include "ui/option_texts.h"
#include "ui/wide_text.h"

namespace corvalent::ui {
namespace {

void SetChecked(HWND box, bool checked) { SendMessageW(box, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0); }

}  // namespace

void TfrmMain::LoadSettings() {
    // Loading comes first, since the lines below copy the option variables into the controls.
    // BM_SETCHECK sends no BN_CLICKED, so setting the boxes does not run their click handlers.
    settings_.Load();
    SetChecked(controls_.cbSaveMod, SaveDataBase);
    SetChecked(controls_.cbDiscardMod, DiscardMod);
    SetChecked(controls_.cbHomo, TreatHomonymous);
    SetSpinEditValue(PatchVal);
    // TBM_SETPOS sends no notification, so the handler is called by hand to bring the caption and
    // DataVerbosity in step. A stored 7, for example, ends up as 3 in both the slider and the
    // variable.
    SendMessageW(controls_.tbVerbos, TBM_SETPOS, TRUE, ClampVerbosity(DataVerbosity));
    tbVerbosChange();  // a value outside 0 to 3 becomes the clamped position
    SetChecked(controls_.cbGuard, TempUnprotect);
    SetChecked(controls_.cbSuspend, TempSuspend);
    SetWindowTextUtf8(controls_.lbVerbos, VerbosityCaption(verbosityPosition_));
    UpdateDiscardModCaption();
}

void TfrmMain::cbSaveModClick() { SaveDataBase = IsChecked(controls_.cbSaveMod); }
// This serves cbDiscardMod, whatever its name suggests; OnCommand makes the connection.
void TfrmMain::cbExportsClick() { DiscardMod = IsChecked(controls_.cbDiscardMod); }
void TfrmMain::cbHomoClick() { TreatHomonymous = IsChecked(controls_.cbHomo); }
void TfrmMain::cbGuardClick() { TempUnprotect = IsChecked(controls_.cbGuard); }
void TfrmMain::cbSuspendClick() { TempSuspend = IsChecked(controls_.cbSuspend); }

void TfrmMain::sePatchChange() {
    const std::string text = Narrow(WindowText(controls_.sePatch));
    if (text.empty()) {
        SetSpinEditValue(100);  // runs this handler again with "100"
        PatchVal = 100;
        // Typing goes on over the restored value instead of in front of it.
        if (GetFocus() == controls_.sePatch) SendMessageW(controls_.sePatch, EM_SETSEL, 0, -1);
    } else {
        PatchVal = SpinEditValue(text);
    }
    // The caption of cbDiscardMod names the limit, so it is renewed after every change of PatchVal
    // here.
    UpdateDiscardModCaption();
}

void TfrmMain::tbVerbosChange() {
    // The stored position is also what the WM_HSCROLL branch compares with to tell a real movement
    // from a repeated message.
    verbosityPosition_ = static_cast<int>(SendMessageW(controls_.tbVerbos, TBM_GETPOS, 0, 0));
    SetWindowTextUtf8(controls_.lbVerbos, VerbosityCaption(verbosityPosition_));
    DataVerbosity = verbosityPosition_;
}

// The step starts from the edit's text, since the arrows hold no value. The sum is made in 64 bits
// and then limited: 2147483647 plus 1 stays 2147483647 instead of overflowing.
void TfrmMain::StepSpinEdit(int delta) {
    const std::int64_t value = static_cast<std::int64_t>(SpinEditValue(Narrow(WindowText(controls_.sePatch)))) + delta;
    constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
    SetSpinEditValue(static_cast<std::int32_t>(value < lowest ? lowest : value > highest ? highest : value));
}

void TfrmMain::SetSpinEditValue(std::int32_t value) {
    SetWindowTextW(controls_.sePatch, std::to_wstring(value).c_str());
}

void TfrmMain::UpdateDiscardModCaption() { SetWindowTextUtf8(controls_.cbDiscardMod, DiscardModCaption(PatchVal)); }

}  // namespace corvalent::ui
