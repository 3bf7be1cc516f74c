#pragma once
// What a page of the main window gets from the window that holds it: the
// run's environment, the fonts of the current DPI, the background work under
// the busy state, and the hand-over of changes to the window thread.

#include <windows.h>

#include <functional>

#include "discovery/environment.h"
#include "discovery/process.h"
#include "ui/fonts.h"

namespace corvalent::ui {

class PageHost {
public:
    virtual ~PageHost() = default;

    virtual HWND Window() const = 0;
    virtual Environment& Env() = 0;
    virtual TProcList& Processes() = 0;
    virtual const FontSet& Fonts() const = 0;
    // Runs `work` on a background thread under the busy state while the
    // window thread keeps answering; false when it could not start or was aborted.
    virtual bool RunInBackground(std::function<void()> work, int priority) = 0;
    // Applies `change` on the window thread, after every change queued before it.
    virtual void PostToWindow(std::function<void()> change) = 0;
    // A new listing replaces what the class-instance browser shows.
    virtual void ResetClassBrowser() = 0;
};

// One page: its controls, their handlers and its menu. The window passes it
// the messages its controls send; a page answers those that are its own.
class TPage {
public:
    virtual ~TPage() = default;
    virtual bool OnCommand(HWND from, UINT code) = 0;
    virtual std::optional<LRESULT> OnNotify(NMHDR& header) = 0;
    virtual bool OnContextMenu(HWND from, LPARAM position) = 0;
};

}  // namespace corvalent::ui
