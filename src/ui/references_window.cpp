/*
 * Lists one module's references in a virtual list view that a worker thread fills. ShowModal runs
 * a nested message loop; FormShow starts Fill, which queues formatted steps under `stepsLock_` and
 * posts kStepMessage, and TakeSteps moves them into `rows_` on the window thread. OnNotify answers
 * the list's text and paint requests from `rows_`, which the worker does not touch. StopFilling
 * joins the worker and has to run before the module, the queue or the window goes away.
 */
#include "ui/references_window.h"

#include <algorithm>

#include "core/text.h"
#include "discovery/references.h"
#include "ui/dpi.h"
#include "ui/list_view.h"
#include "ui/message_pump.h"
#include "ui/popup_menus.h"
#include "ui/startup_caption.h"
#include "ui/wide_text.h"
#include "ui/window_class.h"
#include "views/reference_rows.h"

namespace corvalent::ui {
namespace {

constexpr int kDesignWidth = 660;
constexpr int kDesignHeight = 420;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;
constexpr int kMargin = 8;
constexpr int kCopiedColumns = 3;  // the Info column is not copied
constexpr std::size_t kStepsAhead = 2;  // steps the filler may prepare before the window takes them
constexpr struct {
    const wchar_t* caption;
    int width;
} kColumns[] = {{L"Origin", kProgramIs64Bit ? 280 : 200}, {L"Instruction Type", 120}, {L"Target", 200}, {L"Info", 120}};

}  // namespace

bool TfrmRef::RegisterWindowClass(HINSTANCE instance) {
    return EnsureWindowClass(PlainWindowClass(instance, kClassName, WindowProc));
}

TfrmRef::TfrmRef(HINSTANCE instance, HWND owner) {
    // If registration or creation fails, `window_` stays null, and Arrange and ShowModal then
    // return at once.
    if (!RegisterWindowClass(instance)) return;
    const UINT dpi = WindowDpi(owner);
    fonts_ = std::make_unique<FontSet>(dpi);
    // During this call `window_` is still null, so WindowProc leaves the creation messages to
    // DefWindowProcW. Arrange is therefore called by hand once the controls exist.
    window_ = CreateWindowExW(WS_EX_CONTROLPARENT, kClassName, kCaption, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, ScaleToDpi(kDesignWidth, dpi), ScaleToDpi(kDesignHeight, dpi), owner,
                              nullptr, instance, this);
    if (window_ == nullptr) return;
    CreateControls(instance);
    menu_ = MakePopupMenu({{kCopyLines1, L"Copy Line(s)"}});
    Arrange();
}

TfrmRef::~TfrmRef() {
    // The worker uses this object's members and posts to `window_`, so it is joined before either
    // goes. Destroying a std::thread that is still joinable would also terminate the program.
    StopFilling();
    // The owner's end may have destroyed the window already (WM_NCDESTROY clears the handle).
    if (window_ != nullptr) DestroyWindow(window_);
}

void TfrmRef::CreateControls(HINSTANCE instance) {
    const UINT dpi = fonts_->Dpi();
    const auto font = reinterpret_cast<WPARAM>(fonts_->Get(FontRole::Form));
    // With LVS_OWNERDATA the control holds just a row count and asks for each text through
    // LVN_GETDISPINFOW, so rows are never inserted one by one.
    lvReferences_ = CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
                                    WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS | LVS_OWNERDATA,
                                    0, 0, 0, 0, window_, nullptr, instance, nullptr);
    SendMessageW(lvReferences_, WM_SETFONT, font, FALSE);
    ListView_SetExtendedListViewStyle(lvReferences_, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    int index = 0;
    for (const auto& column : kColumns) {
        LVCOLUMNW entry{};
        entry.mask = LVCF_TEXT | LVCF_WIDTH;
        entry.pszText = const_cast<wchar_t*>(column.caption);
        entry.cx = ScaleToDpi(column.width, dpi);
        SendMessageW(lvReferences_, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index++), reinterpret_cast<LPARAM>(&entry));
    }
    btnOk_ = CreateWindowExW(0, WC_BUTTONW, L"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 0, 0,
                             window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDOK)), instance, nullptr);
    SendMessageW(btnOk_, WM_SETFONT, font, FALSE);
}

void TfrmRef::Arrange() {
    if (window_ == nullptr) return;
    const UINT dpi = fonts_->Dpi();
    RECT client{};
    GetClientRect(window_, &client);
    const int margin = ScaleToDpi(kMargin, dpi);
    const int buttonWidth = ScaleToDpi(kButtonWidth, dpi);
    const int buttonHeight = ScaleToDpi(kButtonHeight, dpi);
    // Clamped because a client area lower than the button and two margins would give a negative
    // height. Unscaled, a height of 400 leaves the list 400 - 25 - 16 = 359.
    const int listHeight = std::max(0, static_cast<int>(client.bottom) - buttonHeight - 2 * margin);
    SetWindowPos(lvReferences_, nullptr, 0, 0, client.right, listHeight, SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowPos(btnOk_, nullptr, (client.right - buttonWidth) / 2, listHeight + margin, buttonWidth, buttonHeight,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

void TfrmRef::ShowModal(HWND owner, const TModule& module) {
    // A nested call while the window is open would swap the module under the running worker's
    // display, so it is ignored.
    if (window_ == nullptr || showing_) return;
    shownModule_ = &module;
    showing_ = true;
    FormShow();
    EnableWindow(owner, FALSE);
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
    SetFocus(lvReferences_);
    MSG message{};
    // FormClose clears `showing_` from a handler dispatched inside this loop, which ends the loop
    // after that message.
    while (showing_ && !ApplicationEnding()) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got <= 0) {
            // The quit request belongs to the program's own loop.
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        // IsDialogMessageW gives this plain window a dialog's keys: Tab moves the focus, Enter
        // presses the default button and Escape arrives as IDCANCEL.
        if (!IsDialogMessageW(window_, &message)) DispatchOne(message);
    }
    // Needed when the loop ended by a quit request or the program's end. After an ordinary close
    // it finds no worker left to join.
    FormClose();
    EnableWindow(owner, TRUE);
    // The owner was still disabled when this window was hidden and could not become active then,
    // so it is activated by hand.
    SetActiveWindow(owner);
    // A step message still waiting in the queue now makes TakeSteps return at once.
    shownModule_ = nullptr;
}

void TfrmRef::FormShow() {
    StopFilling();
    // The count drops to zero before `rows_` is emptied, so the list does not count rows that are
    // gone.
    SendMessageW(lvReferences_, LVM_SETITEMCOUNT, 0, 0);
    rows_.clear();
    SetWindowTextW(window_, kCaption);
    // A module without a reference list leaves an empty list under the plain caption, and no
    // worker starts.
    if (shownModule_ == nullptr || shownModule_->References == nullptr) {
        fillDone_ = true;
        return;
    }
    // These fields need no lock here: StopFilling has joined the earlier worker, and the new one
    // starts below.
    stopFilling_ = false;
    fillDone_ = false;
    finished_ = false;
    total_ = shownModule_->References->Count();
    filler_ = std::thread([this, module = shownModule_] {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        Fill(*module);
    });
}

void TfrmRef::FormClose() {
    StopFilling();
    showing_ = false;
    ShowWindow(window_, SW_HIDE);
}

// Ends the worker and discards the steps not yet taken. The flag is set under the lock so that the
// wake-up cannot fall between the worker's test of its wait condition and its sleep. The join
// happens outside the lock, because the worker needs the lock to leave its wait. Without a worker
// this just empties the queue and marks the filling done.
void TfrmRef::StopFilling() {
    {
        const std::lock_guard lock(stepsLock_);
        stopFilling_ = true;
    }
    stepTaken_.notify_all();
    if (filler_.joinable()) filler_.join();
    const std::lock_guard lock(stepsLock_);
    steps_.clear();
    fillDone_ = true;
}

// The filling thread: formats the rows (export names included) in steps and
// hands each step to the window, never more than a few steps ahead of it.
void TfrmRef::Fill(const TModule& module) {
    const TRefList& references = *module.References;
    // With 450 references and steps of 200, `first` runs through 0, 200 and 400, and the last step
    // holds 50 rows.
    for (std::size_t first = 0; first < total_; first += views::kReferenceCaptionStep) {
        Step step{first, {}};
        const std::size_t end = std::min(total_, first + views::kReferenceCaptionStep);
        // The flag is tested for each row, so closing waits for one row's formatting at most; a
        // step cut short here is dropped by the test after the wait.
        for (std::size_t index = first; index < end && !stopFilling_; ++index) {
            const TReference& reference = references.Items(index);
            const auto texts = views::ReferenceRowTexts(reference);
            Row row;
            for (std::size_t column = 0; column < texts.size(); ++column) row.texts[column] = Widen(texts[column]);
            row.isSelf = reference.IsSelf;
            step.rows.push_back(std::move(row));
        }
        std::unique_lock lock(stepsLock_);
        stepTaken_.wait(lock, [this] { return stopFilling_ || steps_.size() < kStepsAhead; });
        if (stopFilling_) return;
        steps_.push_back(std::move(step));
        lock.unlock();
        // Posted rather than sent: a sent message would wait for the window thread, which may
        // itself be waiting in StopFilling for this thread to end.
        PostMessageW(window_, kStepMessage, 0, 0);
    }
    {
        const std::lock_guard lock(stepsLock_);
        if (stopFilling_) return;
        // Set after the last step is queued, so an empty queue together with this flag means that
        // no more rows will come. With zero references the worker gets here directly.
        finished_ = true;
    }
    PostMessageW(window_, kStepMessage, 0, 0);
}

// Runs on the window thread and drains the queue in one call, so messages posted for steps already
// taken find nothing and return. `fillDone_` lets the completion branch run once per filling.
void TfrmRef::TakeSteps() {
    if (shownModule_ == nullptr) return;
    for (;;) {
        Step step;
        bool last = false;
        {
            const std::lock_guard lock(stepsLock_);
            if (steps_.empty()) {
                last = finished_ && !fillDone_;
                if (!last) return;
            } else {
                step = std::move(steps_.front());
                steps_.pop_front();
            }
        }
        // Taking a step freed a place in the queue, so a worker held at kStepsAhead can go on.
        stepTaken_.notify_all();
        if (last) {
            fillDone_ = true;
            SetCaption(views::ReferencesFinalCaption(shownModule_->Name, total_));
            if (stepObserver_) stepObserver_(rows_.size(), true);
            return;
        }
        SetCaption(views::ReferencesProgressCaption(shownModule_->Name, step.first, total_));
        std::move(step.rows.begin(), step.rows.end(), std::back_inserter(rows_));
        // The flags keep the list from repainting rows already shown and from moving its scroll
        // position as it grows.
        SendMessageW(lvReferences_, LVM_SETITEMCOUNT, rows_.size(), LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
        if (stepObserver_) stepObserver_(rows_.size(), false);
        // The observer may have closed the window, in which case StopFilling has already emptied
        // the queue.
        if (!showing_) return;
    }
}

void TfrmRef::SetCaption(const std::string& caption) { SetWindowTextW(window_, Widen(caption).c_str()); }

// Sorts `rows_` by the clicked column; Info, column 3, has no flag and is ignored. The flag is
// flipped before use, so a column's first click passes `ascending` as true and the next one as
// false.
void TfrmRef::lvReferencesColumnClick(int column) {
    if (column < 0 || column >= static_cast<int>(sortFlags_.size())) return;
    bool& flag = sortFlags_[static_cast<std::size_t>(column)];
    flag = !flag;
    const bool ascending = flag;
    const auto index = static_cast<std::size_t>(column);
    // A stable sort keeps the earlier order among equal texts: clicking Target and then Origin
    // leaves rows of equal origin ordered by target.
    std::stable_sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) {
        return views::CompareReferenceTexts(Narrow(a.texts[index]), Narrow(b.texts[index]), ascending) < 0;
    });
    // Selection belongs to indices, and the rows have moved under them, so a kept selection would
    // mark other rows. Index -1 clears it for all items.
    LVITEMW none{};
    none.stateMask = LVIS_SELECTED;
    SendMessageW(lvReferences_, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
    InvalidateRect(lvReferences_, nullptr, TRUE);
}

void TfrmRef::S1Click() { CopySelectedRows(window_, lvReferences_, CopyList::References, kCopiedColumns); }

// An empty result means the notification is not handled here and goes on to DefWindowProcW.
std::optional<LRESULT> TfrmRef::OnNotify(NMHDR& header) {
    if (header.hwndFrom != lvReferences_) return std::nullopt;
    switch (header.code) {
    case LVN_GETDISPINFOW: {
        auto& info = reinterpret_cast<NMLVDISPINFOW&>(header);
        // A negative index becomes a huge unsigned one, which the test against `rows_.size()`
        // rejects.
        const auto row = static_cast<std::size_t>(info.item.iItem);
        if ((info.item.mask & LVIF_TEXT) != 0 && row < rows_.size() && info.item.iSubItem >= 0 &&
            info.item.iSubItem < 4 && info.item.cchTextMax > 0) {
            const std::wstring& text = rows_[row].texts[static_cast<std::size_t>(info.item.iSubItem)];
            // Leaves room for the terminator: a buffer of 260 characters takes at most 259 from
            // the text.
            const std::size_t length = std::min(text.size(), static_cast<std::size_t>(info.item.cchTextMax - 1));
            std::copy_n(text.c_str(), length, info.item.pszText);
            info.item.pszText[length] = L'\0';
        }
        return 0;
    }
    case NM_CUSTOMDRAW:
        // Owner data: a row is known by its index.
        return PaintRows(reinterpret_cast<NMLVCUSTOMDRAW&>(header), [this](const NMCUSTOMDRAW& row) {
            views::RowPaint paint;
            const auto index = static_cast<std::size_t>(row.dwItemSpec);
            if (index < rows_.size() && rows_[index].isSelf) paint.background = views::kYellow;
            return paint;
        }, nullptr);
    case LVN_COLUMNCLICK: lvReferencesColumnClick(reinterpret_cast<NMLISTVIEW&>(header).iSubItem); return 0;
    case LVN_KEYDOWN:
        switch (ReadListKey(reinterpret_cast<NMLVKEYDOWN&>(header))) {
        case ListKey::Copy: S1Click(); break;
        case ListKey::SelectAll: SelectAllRows(lvReferences_); break;
        default: break;
        }
        return 0;
    default: return std::nullopt;
    }
}

// Finds the object through the pointer that WM_NCCREATE stores and passes messages on once
// `window_` is set. WM_NCDESTROY clears the handle, so later calls see that the window is gone. A
// message whose handler throws falls through to DefWindowProcW.
LRESULT CALLBACK TfrmRef::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<TfrmRef*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && (self->window_ == window || self->window_ == nullptr)) {
        if (message == WM_NCDESTROY) {
            self->window_ = nullptr;
        } else if (self->window_ == window) {
            try {
                return self->HandleMessage(message, wParam, lParam);
            } catch (...) {
                // A failing handler must not unwind through the system's code.
            }
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT TfrmRef::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_SIZE: Arrange(); return 0;
    // Closing just hides the window; the default handling would destroy it, and the next ShowModal
    // needs it.
    case WM_CLOSE: FormClose(); return 0;
    case kStepMessage: TakeSteps(); return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) btnOkClick();
        return 0;
    case WM_NOTIFY:
        if (const auto answer = OnNotify(*reinterpret_cast<NMHDR*>(lParam))) return *answer;
        break;
    case WM_CONTEXTMENU:
        // The chosen command is compared right here, so S1Click runs directly and not through
        // WM_COMMAND.
        if (reinterpret_cast<HWND>(wParam) == lvReferences_ && SelectedCount(lvReferences_) > 0 &&
            TrackContextMenu(window_, menu_.Get(), ContextMenuPoint(lvReferences_, lParam)) == kCopyLines1)
            S1Click();
        return 0;
    default: break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

}  // namespace corvalent::ui
