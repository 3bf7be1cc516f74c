#pragma once
// Dispatching window messages while the window thread waits or works, and
// the application's end: once the message loop has been asked to end, every
// pump leaves the quit request in place and returns.

#include <windows.h>

#include <functional>

namespace corvalent::ui {

// Asks the message loop to end (the quit message) and remembers it.
void RequestApplicationEnd();
bool ApplicationEnding();
// A new run of the window thread begins (the loop of a new main window).
void ResetApplicationEnding();

// The window whose dialog keys (Tab, arrows) the pumps translate; nullptr: none.
void SetDialogKeyWindow(HWND window);
// What Esc in the main window does before anything else; the handler answers
// whether it took the key. nullptr: none.
void SetEscapeHandler(std::function<bool()> handler);
// Translates and dispatches one message, with the dialog keys of the main window.
void DispatchOne(MSG& message);

// Dispatches every message waiting for the calling thread, then returns.
void PumpPendingMessages();

// Waits up to `milliseconds` while dispatching the messages that arrive;
// returns early when the application is ending.
void DelayPumping(DWORD milliseconds);

// Waits until `object` is signalled, dispatching messages meanwhile. When the
// application is ending it waits without dispatching.
void WaitPumping(HANDLE object);

// Makes the engine's ProcessPendingMessages pump on this (the window) thread;
// on any other thread it does nothing. Call with false to remove the pump.
void InstallMessagePump(bool install);

}  // namespace corvalent::ui
