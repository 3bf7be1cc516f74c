#pragma once
// The main window `frmMain`: six pages, the progress bar and the status bar;
// what it does when it is created, shown, resized and closed; the process
// list; the settings controls; and the busy state around background work.

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/app_context.h"
#include "ui/container_window.h"
#include "ui/control_builder.h"
#include "ui/fonts.h"
#include "ui/layout.h"
#include "ui/log_view.h"
#include "ui/main_controls.h"
#include "ui/classes_page.h"
#include "ui/disasm_page.h"
#include "ui/hooks_page.h"
#include "ui/modules_page.h"
#include "ui/page_host.h"
#include "ui/popup_menus.h"
#include "ui/progress_view.h"
#include "ui/settings_store.h"
#include "ui/ui_queue.h"
#include "ui/win_handles.h"

namespace corvalent::ui {

class TfrmMain final : public ControlMessageHandler, public PageHost {
public:
    static constexpr wchar_t kClassName[] = L"TfrmMain";
    static constexpr wchar_t kDesignCaption[] = L"Corvalent BETA  0.9 |";

    // Creates the window, hidden, and runs FormCreate (the settings are read).
    // `richEditClass` names the window class of the log view.
    TfrmMain(HINSTANCE instance, AppContext& context, std::wstring settingsPath, const wchar_t* richEditClass);
    ~TfrmMain() override;
    TfrmMain(const TfrmMain&) = delete;
    TfrmMain& operator=(const TfrmMain&) = delete;

    HWND Handle() const { return window_; }
    const MainControls& Controls() const { return controls_; }
    TModulesPage& ModulesPage() { return *modulesPage_; }
    THooksPage& HooksPage() { return *hooksPage_; }
    TClassesPage& ClassesPage() { return *classesPage_; }
    TDisasmPage& DisasmPage() { return *disasmPage_; }

    // Shows the window; the first time, FormShow runs once it is visible.
    void Show(int showCommand);
    // Writes the options to the settings file (the program's clean-up).
    bool SaveSettings() const { return settings_.Save(); }


    // What the pages share (PageHost).
    HWND Window() const override { return window_; }
    Environment& Env() override { return context_.environment; }
    TProcList& Processes() override { return context_.ProcList; }
    const FontSet& Fonts() const override { return *fonts_; }
    bool RunInBackground(std::function<void()> work, int priority = THREAD_PRIORITY_NORMAL) override;
    void PostToWindow(std::function<void()> change) override { queue_.Post(std::move(change)); }
    void ResetClassBrowser() override { classesPage_->Reset(); }
    int Verbosity() const override { return verbosityPosition_; }
    TProcess* LastScanned() const override { return lastScanned_; }
    void SetLastScanned(TProcess* process) override { lastScanned_ = process; }
    void DropScanOf(const TProcess* process) override;
    void FillProcessList() override;
    void ShowClassInstances(const TProcess& process) override { classesPage_->Fill(process); }
    void ScanFromModulesPage(TProcess& process) override;
    void FollowFinding(const THook& finding) override;
    void FollowModuleInDump(TModule& module) override;

    std::optional<LRESULT> OnControlMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    // Construction (main_form_build.cpp).
    void CreateControls(const wchar_t* richEditClass);
    void CreatePages(const wchar_t* richEditClass);
    void RegisterBusyControls();
    void PlaceInitially();
    void AttachSinks();
    void DetachSinks();

    // Layout (main_form_layout.cpp).
    void ArrangeAll();
    void ShowPage(int index);
    void OnDpiChanged(UINT dpi, const RECT& suggested);
    // The design pixels the fitted captions need beyond the window's design width.
    int Overflow();

    // Events (main_form_events.cpp).
    void FormCreate();
    void FormShow();
    void FormResize();
    void FormCloseQuery();
    void FormClose() {}
    bool pgMainChanging() { return true; }
    void btClearClick();
    void Button1Click();
    void OnCommand(HWND from, UINT code);
    // Esc while background work runs asks it to stop; true when that was the case.
    bool OnEscape();
    std::optional<LRESULT> OnNotify(NMHDR& header);
    std::optional<LRESULT> OnColorStatic(HDC dc, HWND control);
    void ShowError(const char* text);

    // Settings controls (main_form_options.cpp).
    void LoadSettings();
    void cbSaveModClick();
    void cbExportsClick();
    void cbHomoClick();
    void cbGuardClick();
    void cbSuspendClick();
    void sePatchChange();
    void tbVerbosChange();
    void StepSpinEdit(int delta);
    void SetSpinEditValue(std::int32_t value);
    void UpdateDiscardModCaption();

    HINSTANCE instance_;
    AppContext& context_;
    Settings settings_;
    HWND window_ = nullptr;
    MainControls controls_;
    MainLayoutNodes nodes_;
    Layout layout_;
    std::unique_ptr<FontSet> fonts_;
    std::vector<FontedControl> fonted_;
    UniqueBrush formBrush_;
    UniqueBrush noAccessBrush_;
    UniqueIcon imgMain_;  // the picture of imgMain: the program's own icon
    UniqueLibrary psapi_;
    UiQueue queue_;
    std::unique_ptr<TModulesPage> modulesPage_;
    std::unique_ptr<THooksPage> hooksPage_;
    std::unique_ptr<TDisasmPage> disasmPage_;
    std::unique_ptr<TClassesPage> classesPage_;
    std::vector<TPage*> pages_;  // the pages that own their controls, for routing
    TProcess* lastScanned_ = nullptr;  // LastScanned: not owned
    std::unique_ptr<LogView> logView_;
    std::unique_ptr<ProgressView> progressView_;
    int verbosityPosition_ = 0;
    bool shown_ = false;
    bool arranged_ = false;
};

// The main window of the running program (the entry creates it).
inline TfrmMain* frmMain = nullptr;

}  // namespace corvalent::ui
