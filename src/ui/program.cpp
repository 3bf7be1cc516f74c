/*
 * Runs the application from start to exit code: it builds the windows, pumps messages until the
 * quit request, then clears the process data and saves the settings. The windows are also
 * reachable through globals, which are set as each one is created and cleared before any is
 * destroyed.
 */
#include "ui/program.h"

#include <commctrl.h>
#include <richedit.h>

#include <exception>

#include "ui/busy_state.h"
#include "ui/message_pump.h"
#include "ui/settings_store.h"
#include "ui/wide_text.h"

namespace corvalent::ui {
namespace {

// Loads the rich edit library; the name of its window class (the newest there is).
const wchar_t* LoadRichEdit(UniqueLibrary& library) {
    // Loading the library registers the window class, so this has to happen before a rich edit
    // control is created. The search is limited to the system directory, so a file of the same
    // name beside the program is not loaded.
    library.Reset(LoadLibraryExW(L"msftedit.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (library) return MSFTEDIT_CLASS;
    library.Reset(LoadLibraryExW(L"riched20.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    return RICHEDIT_CLASSW;
}

void InitCommonControls() {
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES | ICC_BAR_CLASSES | ICC_TAB_CLASSES |
                                                        ICC_LISTVIEW_CLASSES | ICC_UPDOWN_CLASS | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
}

// A quit request the ended window left in this thread's queue would end the next loop at once.
void DropQuitRequest() {
    MSG message;
    while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
}

}  // namespace

Program::Program(HINSTANCE instance, std::wstring settingsPath) : context_(std::make_unique<AppContext>()) {
    InitCommonControls();
    ResetApplicationEnding();
    Busy = false;
    Aborted = false;
    const wchar_t* richEditClass = LoadRichEdit(richEdit_);
    main_ = std::make_unique<TfrmMain>(instance, *context_, std::move(settingsPath), richEditClass);
    frmMain = main_.get();
    references_ = std::make_unique<TfrmRef>(instance, main_->Handle());
    frmRef = references_.get();
    credits_ = std::make_unique<TdgSplashScreen>();
    dgSplashScreen = credits_.get();
}

// The globals are cleared first so that nothing reaches a half-destroyed window through them. The
// windows then go in reverse order of creation, and the quit request last, since closing them may
// post one.
Program::~Program() {
    dgSplashScreen = nullptr;
    frmRef = nullptr;
    frmMain = nullptr;
    credits_.reset();
    references_.reset();
    main_.reset();
    DropQuitRequest();
    ResetApplicationEnding();
}

void Program::Show(int showCommand) { main_->Show(showCommand); }

int Program::RunMessageLoop() {
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchOne(message);
    // GetMessageW returned 0 for the quit message, whose wParam is the exit code.
    return static_cast<int>(message.wParam);
}

// Needs the main window alive to save the settings, so it runs before destruction; a second call
// does nothing.
void Program::Finish() {
    if (finished_) return;
    finished_ = true;
    context_->ProcList.Clear();
    context_->ModuleDatabase.reset();
    main_->SaveSettings();
}

int RunProgram(HINSTANCE instance, int showCommand) {
    try {
        Program program(instance, ProgramSettingsPath());
        program.Show(showCommand);
        const int exitCode = program.RunMessageLoop();
        program.Finish();
        return exitCode;
    } catch (const std::exception& failure) {
        // Unwinding has already destroyed a fully built Program, and with it any pending quit
        // request, which would otherwise close this box at once.
        MessageBoxW(nullptr, Widen(failure.what()).c_str(), L"[Corvalent] Error", MB_OK | MB_ICONSTOP);
        return 1;
    }
}

}  // namespace corvalent::ui
