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

    // The verbosity position (0 to 3) chosen for the rows of the next scan.
    virtual int Verbosity() const = 0;
    // The process whose scan data the result views show; nullptr: none.
    virtual TProcess* LastScanned() const = 0;
    virtual void SetLastScanned(TProcess* process) = 0;
    // The rows and scan data of `process` (nullptr: of any) go, before its
    // records are freed or replaced.
    virtual void DropScanOf(const TProcess* process) = 0;
    // Rebuilds the process list (the module rows go with the old records).
    virtual void FillProcessList() = 0;
    // The class instances of a finished scan, on the class-instance page.
    virtual void ShowClassInstances(const TProcess& process) = 0;
    // Starts the scan of `process` from the modules page.
    virtual void ScanFromModulesPage(TProcess& process) = 0;
    // Shows a finding's code and bytes (and where its hook leads), or a
    // module's first bytes, on the disassembler page.
    virtual void FollowFinding(const THook& finding) = 0;
    virtual void FollowModuleInDump(TModule& module) = 0;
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
