#pragma once
// The "Modules" page: the process list (with its legend and "Refresh
// Processlist"), and the module list of the selected process with its
// listing options, "Rescan Modulelist", "Scan this process" and the context
// menu `ppModule`.

#include <windows.h>

#include <array>
#include <memory>

#include "ui/control_builder.h"
#include "ui/page_host.h"
#include "ui/process_list_view.h"
#include "ui/win_handles.h"
#include "views/module_rows.h"

namespace corvalent::ui {

struct ModulesPageControls {
    HWND lvProcesses = nullptr;
    HWND spReadWrite = nullptr;
    HWND lbNoReadWrite = nullptr;
    HWND btnRefresh = nullptr;
    HWND lbProc = nullptr;
    HWND lvModules = nullptr;
    HWND cbShowPageFile = nullptr;
    HWND cbShowFile = nullptr;
    HWND cbInjection = nullptr;
    HWND cbExecutable = nullptr;
    HWND btnRescan = nullptr;
    HWND btnScanProcess = nullptr;
};

class TModulesPage final : public TPage {
public:
    // Creates the page's controls with `build`, which points into the page.
    // `programIcon` (not owned) stands for processes without an icon.
    TModulesPage(PageHost& host, ControlBuilder& build, HICON programIcon);

    const ModulesPageControls& Controls() const { return controls_; }
    HMENU Menu() const { return ppModule_.Get(); }
    // The controls the busy state switches.
    std::array<HWND, 4> BusyControls() const;

    // Rebuilds the process list from a fresh snapshot; the rows of the old
    // records (process and module rows) are dropped with them. The window
    // calls it after dropping every other view of the old records.
    void FillProcessList();
    void btnRefreshClick();
    void btnRescanClick();
    void btnScanProcessClick();
    void RefreshModuleList(TProcess& process);
    // The module rows in list order, for the page and its tests.
    TModule* ModuleOfRow(int row) const;

    bool OnCommand(HWND from, UINT code) override;
    std::optional<LRESULT> OnNotify(NMHDR& header) override;
    bool OnContextMenu(HWND from, LPARAM position) override;

    // The context menu's handlers.
    void S1Click();
    void S2Click();
    void S3Click();
    void ShowCodeReferences1Click();
    void FollowinDump1Click();
    void DumpToFile1Click();

private:
    void CreateControls(ControlBuilder& build);
    void lvProcessesSelectItem(const NMLISTVIEW& change);
    LRESULT lvProcessesCustomDrawItem(NMLVCUSTOMDRAW& draw);
    LRESULT lvModulesCustomDrawItem(NMLVCUSTOMDRAW& draw);
    void lvModulesColumnClick(int column);
    void lvModulesContextPopup(LPARAM position);
    void ListModulesWorker(TProcess& process, bool findInjections);
    void AddModuleRows(const TProcess& process);
    TModule* SelectedModule() const;
    TProcess* SelectedProcess() const;
    void EmptyModuleRows();

    PageHost& host_;
    HICON programIcon_;
    ModulesPageControls controls_;
    std::unique_ptr<ProcessIcons> icoList_;
    UniqueMenu ppModule_;
    std::array<bool, views::kModuleColumnCount> sortFlags_{};
};

}  // namespace corvalent::ui
