#include "ui/message_pump.h"

#include <atomic>
#include <functional>
#include <utility>

#include "core/activity.h"

namespace corvalent::ui {
namespace {

std::atomic<bool> ending{false};
HWND dialogKeyWindow = nullptr;  // window thread only
std::function<bool()> escapeHandler;  // window thread only

bool IsEscapeKey(const MSG& message) {
    return (message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN) && message.wParam == VK_ESCAPE;
}

// Takes one message; false when there was none or it was the quit request,
// which is put back so that the message loop sees it.
bool TakeMessage(MSG& message) {
    if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) return false;
    if (message.message == WM_QUIT) {
        ending = true;
        PostQuitMessage(static_cast<int>(message.wParam));
        return false;
    }
    return true;
}

}  // namespace

void RequestApplicationEnd() {
    ending = true;
    PostQuitMessage(0);
}

bool ApplicationEnding() { return ending; }

void ResetApplicationEnding() { ending = false; }

void SetDialogKeyWindow(HWND window) { dialogKeyWindow = window; }

void SetEscapeHandler(std::function<bool()> handler) { escapeHandler = std::move(handler); }

void DispatchOne(MSG& message) {
    // Esc anywhere in the main window (whose working controls may be disabled
    // and hold no focus) goes to its handler first.
    const bool inMainWindow = dialogKeyWindow != nullptr &&
                              (message.hwnd == dialogKeyWindow || IsChild(dialogKeyWindow, message.hwnd));
    if (IsEscapeKey(message) && inMainWindow && escapeHandler && escapeHandler()) return;
    if (dialogKeyWindow != nullptr && IsWindow(dialogKeyWindow) && IsDialogMessageW(dialogKeyWindow, &message)) return;
    TranslateMessage(&message);
    DispatchMessageW(&message);
}

void PumpPendingMessages() {
    if (ending) return;
    MSG message;
    while (TakeMessage(message)) DispatchOne(message);
}

void DelayPumping(DWORD milliseconds) {
    const DWORD start = GetTickCount();
    DWORD remaining = milliseconds;
    while (remaining >= 1 && !ending) {
        const DWORD answer = MsgWaitForMultipleObjectsEx(0, nullptr, remaining, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (answer == WAIT_TIMEOUT) break;
        PumpPendingMessages();
        const DWORD elapsed = GetTickCount() - start;
        remaining = elapsed < milliseconds ? milliseconds - elapsed : 0;
    }
}

void WaitPumping(HANDLE object) {
    for (;;) {
        if (ending) {
            WaitForSingleObject(object, INFINITE);
            return;
        }
        const DWORD answer = MsgWaitForMultipleObjectsEx(1, &object, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (answer == WAIT_OBJECT_0 || answer == WAIT_FAILED) return;
        PumpPendingMessages();
    }
}

void InstallMessagePump(bool install) {
    if (!install) {
        SetMessagePump(nullptr);
        return;
    }
    const DWORD windowThread = GetCurrentThreadId();
    SetMessagePump([windowThread] {
        if (GetCurrentThreadId() == windowThread) PumpPendingMessages();
    });
}

}  // namespace corvalent::ui
