#pragma once
// The program's entry and lifetime: the process list and the module database
// first, then the main window, the references window and the credits dialog;
// the message loop; and the clean-up at a normal end, which writes the
// settings.

#include <windows.h>
#include <ole2.h>

#include <memory>
#include <string>

#include "ui/app_context.h"
#include "ui/credits_dialog.h"
#include "ui/main_form.h"
#include "ui/references_window.h"
#include "ui/win_handles.h"

namespace corvalent::ui {

class Program {
public:
    // Creates the run's objects and windows (the main window stays hidden);
    // the settings are read from `settingsPath`.
    Program(HINSTANCE instance, std::wstring settingsPath);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Shows the main window; start-up (FormShow) runs the first time.
    void Show(int showCommand);
    // Dispatches messages until the message loop is asked to end; its exit code.
    int RunMessageLoop();
    // The global clean-up of a normal end: the lists are freed and the settings written.
    void Finish();

    TfrmMain& Main() { return *main_; }
    AppContext& Context() { return *context_; }
    HWND ReferencesHandle() const { return references_ ? references_->Handle() : nullptr; }

private:
    class OleSession {
    public:
        OleSession() : initialized_(SUCCEEDED(OleInitialize(nullptr))) {}
        ~OleSession() {
            if (initialized_) OleUninitialize();
        }
        OleSession(const OleSession&) = delete;
        OleSession& operator=(const OleSession&) = delete;

    private:
        bool initialized_;
    };

    OleSession ole_;
    std::unique_ptr<AppContext> context_;
    UniqueLibrary richEdit_;
    std::unique_ptr<TfrmMain> main_;
    std::unique_ptr<TfrmRef> references_;
    std::unique_ptr<TdgSplashScreen> credits_;
    bool finished_ = false;
};

// The whole run of the program with its settings beside the program file.
int RunProgram(HINSTANCE instance, int showCommand);

}  // namespace corvalent::ui
