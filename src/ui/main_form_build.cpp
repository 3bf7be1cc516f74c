// Creating and destroying the main window, its controls and its sinks, and
// routing the window's messages.
#include "ui/main_form.h"

#include <commctrl.h>
#include <uxtheme.h>

#include <algorithm>
#include <stdexcept>

#include "core/activity.h"
#include "core/log.h"
#include "res/resource_ids.h"
#include "ui/busy_state.h"
#include "ui/dpi.h"
#include "ui/main_pages.h"
#include "ui/message_pump.h"
#include "ui/window_class.h"

namespace corvalent::ui {
namespace {

constexpr COLORREF kSkyBlue = RGB(0xA6, 0xCA, 0xF0);
// Screen position in design pixels (96 DPI), scaled by DesignedWindowRect.
constexpr POINT kDesignPosition{536, 418};
// The order must match PageIndex, since CreateControls uses the same index for the tab, its page
// window and its layout frame.
constexpr const wchar_t* kPageCaptions[kPageCount] = {L"Modules", L"Usermode Hooks", L"Disassembler",
                                                      L"Class-Instance-Browser", L"Log", L"GlobalOptions"};

UniqueIcon LoadProgramIcon(HINSTANCE instance, int size) {
    // The program file carries the icon; a host without it (a test program) gets the system's.
    auto* icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_CORVALENT), IMAGE_ICON, size, size, 0));
    if (icon == nullptr && instance != GetModuleHandleW(nullptr))
        icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_CORVALENT), IMAGE_ICON, size, size, 0));
    // LoadIconW returns a shared icon that must not be destroyed; the copy gives UniqueIcon a
    // handle of its own.
    if (icon == nullptr) icon = CopyIcon(LoadIconW(nullptr, MAKEINTRESOURCEW(32512)));  // IDI_APPLICATION
    return UniqueIcon(icon);
}

void RegisterMainClass(HINSTANCE instance, WNDPROC procedure) {
    WNDCLASSEXW windowClass = PlainWindowClass(instance, TfrmMain::kClassName, procedure);
    windowClass.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_CORVALENT));
    windowClass.hbrBackground = nullptr;  // WM_ERASEBKGND paints the background itself
    if (!EnsureWindowClass(windowClass)) throw std::runtime_error("The main window class could not be registered.");
}

// The designed position and size at `dpi`, wider by `extraWidth` design
// pixels, kept inside the work area of the nearest monitor.
RECT DesignedWindowRect(UINT dpi, int extraWidth = 0) {
    RECT rect{ScaleToDpi(kDesignPosition.x, dpi), ScaleToDpi(kDesignPosition.y, dpi), 0, 0};
    rect.right = rect.left + ScaleToDpi(kDesignOuterSize.cx + extraWidth, dpi);
    rect.bottom = rect.top + ScaleToDpi(kDesignOuterSize.cy, dpi);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    if (!GetMonitorInfoW(MonitorFromRect(&rect, MONITOR_DEFAULTTONEAREST), &monitor)) return rect;
    const RECT work = monitor.rcWork;
    // The right and bottom edges are pulled in first, the left and top last, so a window larger
    // than the work area keeps its top left corner visible. With a work area from 0 to 700, a
    // window at 536 to 1276 first moves to -40 to 700 and ends at 0 to 740.
    const int dx = rect.right > work.right ? work.right - rect.right : 0;
    const int dy = rect.bottom > work.bottom ? work.bottom - rect.bottom : 0;
    OffsetRect(&rect, dx, dy);
    if (rect.left < work.left) OffsetRect(&rect, work.left - rect.left, 0);
    if (rect.top < work.top) OffsetRect(&rect, 0, work.top - rect.top);
    return rect;
}

}  // namespace

TfrmMain::TfrmMain(HINSTANCE instance, AppContext& context, std::wstring settingsPath, const wchar_t* richEditClass)
    : instance_(instance), context_(context), settings_(std::move(settingsPath)) {
    if (!RegisterContainerClass(instance)) throw std::runtime_error("The page window class could not be registered.");
    if (!THexView::Register(instance)) throw std::runtime_error("The hex view class could not be registered.");
    RegisterMainClass(instance, WindowProc);
    const RECT designed = DesignedWindowRect(SystemDpi());
    // window_ is still null while this call runs, so WindowProc gives the creation messages to
    // DefWindowProcW. HandleMessage takes part once the handle has been assigned.
    window_ = CreateWindowExW(WS_EX_CONTROLPARENT, kClassName, kDesignCaption, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                              designed.left, designed.top, designed.right - designed.left,
                              designed.bottom - designed.top, nullptr, nullptr, instance, this);
    if (window_ == nullptr) throw std::runtime_error("The main window could not be created.");
    try {
        const UINT dpi = WindowDpi(window_);
        fonts_ = std::make_unique<FontSet>(dpi);
        formBrush_.Reset(CreateSolidBrush(kSkyBlue));
        noAccessBrush_.Reset(CreateSolidBrush(RGB(255, 0, 0)));
        imgMain_ = LoadProgramIcon(instance, SystemMetricForDpi(SM_CXSMICON, dpi));
        // The order matters from here on: the controls need fonts_ and the icon, the busy list and
        // the sinks need the control handles, and FormCreate comes last, with everything in place.
        CreateControls(richEditClass);
        RegisterBusyControls();
        queue_.Attach(window_);
        AttachSinks();
        SetDialogKeyWindow(window_);
        SetEscapeHandler([this] { return OnEscape(); });
        PlaceInitially();
        FormCreate();
    } catch (...) {
        // No destructor runs for a half-made window: nothing may keep pointing at it.
        DetachSinks();
        // This sends WM_NCDESTROY to HandleMessage, which detaches the queue and the dialog keys
        // and clears window_ while the members still exist.
        DestroyWindow(window_);
        throw;
    }
}

// window_ is already null when the user closed the window, as WM_NCDESTROY cleared it. Queued
// closures hold pointers to the log view, so the queue is discarded once the sinks are gone.
TfrmMain::~TfrmMain() {
    DetachSinks();
    queue_.Discard();
    if (window_ != nullptr) DestroyWindow(window_);
}

void TfrmMain::CreateControls(const wchar_t* richEditClass) {
    ControlBuilder build(instance_, layout_, *fonts_, fonted_);
    nodes_.form = layout_.AddFrame(kFormDesignSize);
    build.Into(window_, nodes_.form);
    controls_.pgMain = build.Create(WC_TABCONTROLW, L"", WS_VISIBLE | WS_TABSTOP | WS_CLIPSIBLINGS, 0, {4, 4, 725, 405}, akAll);
    // LastNode refers to the control created last, so it has to be read before the next Create.
    nodes_.pgMain = build.LastNode();
    controls_.pbBar = build.Create(PROGRESS_CLASSW, L"", WS_VISIBLE | PBS_SMOOTH, 0, {4, 418, 725, 20},
                                   akLeft | akRight | akBottom);
    // The bar's colour is settable only without visual styles.
    SetWindowTheme(controls_.pbBar, L"", L"");
    SendMessageW(controls_.pbBar, PBM_SETSTEP, 1, 0);
    // The status bar is created without the builder and gets no layout node, because it places
    // itself at the bottom of its parent. Its font and its entry in fonted_ are therefore set by
    // hand below.
    controls_.sbar = CreateWindowExW(0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP, 0, 0, 0, 0,
                                     window_, nullptr, instance_, nullptr);
    // One panel over the whole width: the status line.
    int panelEnds[1] = {-1};
    SendMessageW(controls_.sbar, SB_SETPARTS, 1, reinterpret_cast<LPARAM>(panelEnds));
    SendMessageW(controls_.sbar, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_->Get(FontRole::Form)), FALSE);
    fonted_.push_back({controls_.sbar, FontRole::Form});

    for (int index = 0; index < kPageCount; ++index) {
        TCITEMW tab{};
        tab.mask = TCIF_TEXT;
        tab.pszText = const_cast<wchar_t*>(kPageCaptions[index]);
        SendMessageW(controls_.pgMain, TCM_INSERTITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&tab));
        controls_.pages[index] = CreateContainerWindow(instance_, window_, *this);
        // Each page is a frame of its own, so anchors inside a page count from that page's edges
        // and not from the form's.
        nodes_.pages[index] = layout_.AddFrame(kPageDesignSize);
    }
    // The pages lie on the page control: it must be below them.
    SetWindowPos(controls_.pgMain, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    CreatePages(richEditClass);
    // Captions can be fitted once all pages have added their controls to layout_ and fonted_.
    FitCaptions(layout_, fonted_, *fonts_);
    ShowPage(kPageModules);
}

// One builder serves all pages, and `into` redirects it to the page whose controls come next. The
// verbosity group lands on the hooks page because it is built before the builder moves on.
void TfrmMain::CreatePages(const wchar_t* richEditClass) {
    ControlBuilder build(instance_, layout_, *fonts_, fonted_);
    const auto into = [&](int page) { build.Into(controls_.pages[page], nodes_.pages[page]); };
    into(kPageModules);
    modulesPage_ = std::make_unique<TModulesPage>(*this, build, imgMain_.Get());
    into(kPageHooks);
    hooksPage_ = std::make_unique<THooksPage>(*this, build);
    CreateVerbosityGroup(build, controls_);

    into(kPageDisassembler);
    disasmPage_ = std::make_unique<TDisasmPage>(*this, build);
    into(kPageClasses);
    classesPage_ = std::make_unique<TClassesPage>(*this, build);
    into(kPageLog);
    CreateLogPage(build, controls_, richEditClass);
    into(kPageOptions);
    CreateOptionsPage(build, controls_, nodes_);
    // The Log and GlobalOptions pages have no page object; their controls are kept in controls_,
    // so they are not in this list.
    pages_ = {modulesPage_.get(), hooksPage_.get(), disasmPage_.get(), classesPage_.get()};
}

void TfrmMain::RegisterBusyControls() {
    const auto modules = modulesPage_->BusyControls();
    std::vector<HWND> controls(modules.begin(), modules.end());
    const auto hooks = hooksPage_->BusyControls();
    controls.insert(controls.end(), hooks.begin(), hooks.end());
    // These two belong to no page object's BusyControls, so they are added here.
    controls.insert(controls.end(), {controls_.reReport, controls_.tbVerbos});
    for (const auto& [group, node] : {std::pair{controls_.gpOptions, nodes_.gpOptions},
                                      std::pair{controls_.gpTrouble, nodes_.gpTrouble}}) {
        controls.push_back(group);
        // Group members are siblings of the group box window, not its children, so the state of
        // the box does not reach them and each must be listed.
        for (HWND member : layout_.Members(node)) controls.push_back(member);
    }
    SetBusyControls(std::move(controls));
}

int TfrmMain::Overflow() {
    // Captions wider in the font in use than in the design's font may push
    // controls past a page's design width: the window is then made wider.
    int overflow = layout_.Overflow(nodes_.form);
    // The pages share the same space, so the widest need counts and not the sum: overflows of 0,
    // 12 and 30 give 30.
    for (const Layout::Node page : nodes_.pages) overflow = std::max(overflow, layout_.Overflow(page));
    return overflow;
}

void TfrmMain::PlaceInitially() {
    const RECT designed = DesignedWindowRect(fonts_->Dpi(), Overflow());
    // Set before SetWindowPos, whose WM_SIZE already leads to ArrangeAll.
    arranged_ = true;
    SetWindowPos(window_, nullptr, designed.left, designed.top, designed.right - designed.left,
                 designed.bottom - designed.top, SWP_NOZORDER | SWP_NOACTIVATE);
    // SetWindowPos sends no WM_SIZE when the size stays the same, so the first arrangement is
    // asked for explicitly.
    ArrangeAll();
}

void TfrmMain::AttachSinks() {
    logView_ = std::make_unique<LogView>(queue_, controls_.reReport, controls_.sbar);
    progressView_ = std::make_unique<ProgressView>(queue_, controls_.pbBar);
    AttachLogSink(logView_.get());
    AttachProgressSink(progressView_.get());
    InstallMessagePump(true);
}

// Can be called repeatedly: logView_ marks whether the sinks are attached, and later calls return
// at once. This matters because both WM_NCDESTROY and the destructor come here. The sinks are
// unregistered before they are deleted, so the log and the progress code are not left with a
// dangling pointer.
void TfrmMain::DetachSinks() {
    if (logView_ == nullptr) return;
    InstallMessagePump(false);
    SetEscapeHandler(nullptr);
    AttachProgressSink(nullptr);
    AttachLogSink(nullptr);
    logView_.reset();
    progressView_.reset();
}

LRESULT CALLBACK TfrmMain::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_NCCREATE carries the `this` given to CreateWindowExW; storing it lets later messages find
    // their object.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<TfrmMain*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // The comparison fails before window_ is assigned and after WM_NCDESTROY clears it; such
    // messages get the default handling, as do those whose handler threw.
    if (self != nullptr && self->window_ == window) {
        try {
            return self->HandleMessage(message, wParam, lParam);
        } catch (...) {
            // A failing handler must not unwind through the system's code.
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT TfrmMain::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case UiQueue::kMessage:
        queue_.Drain();
        return 0;
    case WM_TIMER:
        if (wParam != UiQueue::kTimerId) break;
        // The timer would repeat, so it is stopped before the queue is drained.
        KillTimer(window_, UiQueue::kTimerId);
        queue_.Drain();
        return 0;
    case WM_SIZE:
        ArrangeAll();
        return 0;
    case WM_ERASEBKGND: {
        RECT client;
        GetClientRect(window_, &client);
        FillRect(reinterpret_cast<HDC>(wParam), &client, formBrush_.Get());
        // Nonzero tells the system that the background has been erased.
        return 1;
    }
    case WM_DPICHANGED:
        OnDpiChanged(HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
        return 0;
    case WM_CLOSE:
        // The message is not passed to DefWindowProcW, which would destroy the window at once;
        // FormCloseQuery decides what happens.
        FormCloseQuery();
        return 0;
    case WM_DESTROY:
        FormClose();
        RequestApplicationEnd();
        return 0;
    // The last message of the window. Clearing window_ here keeps the destructor from destroying
    // the window a second time.
    case WM_NCDESTROY:
        DetachSinks();
        queue_.Attach(nullptr);
        SetDialogKeyWindow(nullptr);
        window_ = nullptr;
        return 0;
    case WM_ENDSESSION:
        // The session ends without the message loop ending: save as at a normal end.
        if (wParam != FALSE && !Busy) settings_.Save();
        return 0;
    default:
        // An empty result means the message was not handled, and it then goes on to
        // DefWindowProcW.
        if (const auto result = OnControlMessage(message, wParam, lParam)) return *result;
        break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

}  // namespace corvalent::ui
