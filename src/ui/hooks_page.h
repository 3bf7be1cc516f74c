#pragma once
// The "Usermode Hooks" page: the findings of the last scan (`lvHooks`) with
// their colours, sorting, copying and undoing, the "Filter" group whose
// boxes are the next scan's switches, and the scan itself, which runs in the
// background while the window keeps answering.

#include <windows.h>

#include <array>
#include <vector>

#include "engine/scan_driver.h"
#include "ui/control_builder.h"
#include "ui/page_host.h"
#include "ui/win_handles.h"
#include "views/hook_rows.h"

namespace corvalent::ui {

struct HooksPageControls {
    HWND lvHooks = nullptr;
    HWND gpFilter = nullptr;
    HWND cbPatches = nullptr;
    HWND cbVTable = nullptr;
    HWND cbIAT = nullptr;
    HWND cbEAT = nullptr;
    HWND cbHW = nullptr;
    HWND cbPGuard = nullptr;
    HWND cbThreads = nullptr;
    HWND edProcessLabel = nullptr;  // never shown
    HWND edProcess = nullptr;       // never shown
    HWND btScan = nullptr;          // never shown; its click is the scan
};

// What the window thread reads from the controls before a scan starts.
struct ScanRequest {
    ScanSwitches switches;
    bool hardwareBreakpoints = false;
    bool threads = false;
};

class THooksPage final : public TPage {
public:
    THooksPage(PageHost& host, ControlBuilder& build);

    const HooksPageControls& Controls() const { return controls_; }
    HMENU Menu() const { return ppHook_.Get(); }
    // The controls the busy state switches (the filter group with its boxes, btScan).
    std::vector<HWND> BusyControls() const;

    // The scan of `target` and the rows of its findings. Returns when the
    // scan has ended; the window answers meanwhile.
    void btScanClick(TProcess& target);
    // Forgets every row (their records are about to be freed).
    void ClearRows();
    const THook* HookOfRow(int row) const;

    bool OnCommand(HWND from, UINT code) override;
    std::optional<LRESULT> OnNotify(NMHDR& header) override;
    bool OnContextMenu(HWND from, LPARAM position) override;

    // The context menu's handlers.
    void CopyClick();
    void Unhook2Click();
    void DumpToFile2Click();
    void cbPatchesClick() {}

private:
    void CreateControls(ControlBuilder& build);
    ScanRequest ReadScanRequest() const;
    void AddHookRows(const TProcess& process, int verbosity);
    void LogTechniques(const TProcess& process, int verbosity);
    LRESULT lvHooksCustomDrawItem(NMLVCUSTOMDRAW& draw);
    void lvHooksColumnClick(int column);
    void lvHooksContextPopup(LPARAM position);
    // The entry holding the first selected finding, for its dump.
    const TModule* EntryOfFirstSelected() const;

    PageHost& host_;
    HooksPageControls controls_;
    Layout::Node filterNode_ = 0;
    std::vector<HWND> filterMembers_;
    UniqueMenu ppHook_;
    std::array<bool, views::kHookColumnCount> sortFlags_{};
};

}  // namespace corvalent::ui
