#pragma once
// The references window `frmRef`: the code references of one module or
// region, filled on a thread of its own in steps of 200 rows while the window
// is already shown and answering. The modules page shows it modally; closing
// it stops the filling at once.

#include <windows.h>
#include <commctrl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/module.h"
#include "ui/fonts.h"
#include "ui/win_handles.h"

namespace corvalent::ui {

class TfrmRef {
public:
    static constexpr wchar_t kClassName[] = L"TfrmRef";
    static constexpr wchar_t kCaption[] = L"References";

    TfrmRef(HINSTANCE instance, HWND owner);
    ~TfrmRef();
    TfrmRef(const TfrmRef&) = delete;
    TfrmRef& operator=(const TfrmRef&) = delete;

    HWND Handle() const { return window_; }
    HWND List() const { return lvReferences_; }
    HWND OkButton() const { return btnOk_; }
    HMENU Menu() const { return menu_.Get(); }

    // Shows the references of `module` (the shown module) and returns when
    // the window has been closed; `owner` takes no input meanwhile.
    void ShowModal(HWND owner, const TModule& module);
    bool IsFilling() const { return filler_.joinable() && !fillDone_; }
    std::size_t RowCount() const { return rows_.size(); }

    // Called on the window thread after each step of rows is shown, and once
    // more when the list is complete (tests watch the filling through it).
    void SetStepObserver(std::function<void(std::size_t shownRows, bool complete)> observer) {
        stepObserver_ = std::move(observer);
    }

    // Handlers.
    void FormShow();
    void FormClose();
    void btnOkClick() { FormClose(); }
    void lvReferencesColumnClick(int column);
    void S1Click();

private:
    struct Row {
        std::array<std::wstring, 4> texts;
        bool isSelf = false;
    };
    struct Step {
        std::size_t first = 0;  // the index of the step's first reference
        std::vector<Row> rows;
    };
    static constexpr UINT kStepMessage = WM_APP + 0x52;

    static bool RegisterWindowClass(HINSTANCE instance);
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    std::optional<LRESULT> OnNotify(NMHDR& header);
    void CreateControls(HINSTANCE instance);
    void Arrange();
    void Fill(const TModule& module);
    void TakeSteps();
    void StopFilling();
    void SetCaption(const std::string& caption);

    HWND window_ = nullptr;
    HWND lvReferences_ = nullptr;
    HWND btnOk_ = nullptr;
    std::unique_ptr<FontSet> fonts_;
    UniqueMenu menu_;
    const TModule* shownModule_ = nullptr;
    bool showing_ = false;
    std::vector<Row> rows_;
    std::function<void(std::size_t, bool)> stepObserver_;

    // The filling thread and the steps it hands over.
    std::thread filler_;
    std::atomic<bool> stopFilling_{false};
    std::atomic<bool> fillDone_{false};
    std::mutex stepsLock_;
    std::condition_variable stepTaken_;
    std::deque<Step> steps_;
    bool finished_ = false;  // the filler has handed over its last step
    std::size_t total_ = 0;

    // One flag per sortable column (Origin, Instruction Type, Target), kept
    // between openings.
    static inline std::array<bool, 3> sortFlags_{};
};

inline TfrmRef* frmRef = nullptr;

}  // namespace corvalent::ui
