#include "ui/modules_page.h"

#include <commctrl.h>

#include "core/format.h"
#include "core/log.h"
#include "discovery/code_injections.h"
#include "discovery/code_references.h"
#include "discovery/mappings.h"
#include "discovery/module_list.h"
#include "engine/unhook.h"
#include "ui/busy_state.h"
#include "ui/dump_command.h"
#include "ui/list_view.h"
#include "ui/popup_menus.h"
#include "ui/references_window.h"
#include "ui/startup_caption.h"
#include "ui/wide_text.h"

namespace corvalent::ui {
namespace {

constexpr int kModuleColumns = views::kModuleColumnCount;
// The x86_64 build shows 16-digit addresses where the 32-bit build shows 8.
constexpr int kNumberColumnWidth = kProgramIs64Bit ? 135 : 85;

// Setting the state by message sends no BN_CLICKED, so ticking a box this way does not start a
// rescan through OnCommand.
void Check(HWND box) { SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0); }

// True for the kinds whose references window opens straight away; for the other kinds
// GetCodeReferences has to walk the process first. The menu caption and ShowCodeReferences1Click
// both go by this, so they have to agree.
bool HasOwnReferences(const TModule& module) { return module.Kind == mkSelfCode || module.Kind == mkInjectedCode; }

}  // namespace

TModulesPage::TModulesPage(PageHost& host, ControlBuilder& build, HICON programIcon)
    : host_(host), programIcon_(programIcon), icoList_(std::make_unique<ProcessIcons>(host.Fonts().Dpi())) {
    CreateControls(build);
    SendMessageW(controls_.lvProcesses, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(icoList_->Get()));
    ppModule_ = MakePopupMenu({{kS1, L"Copy Full Path"},
                               {kS2, L"Copy Line(s)"},
                               {kS3, L"NULL Region Memory"},
                               {kShowCodeReferences1, L"Show Code References"},
                               {kFollowinDump1, L"Follow in Dump"},
                               {kDumpToFile1, L"Dump to file..."}});
}

void TModulesPage::CreateControls(ControlBuilder& build) {
    ModulesPageControls& c = controls_;
    // LVS_SHAREIMAGELISTS leaves the image list to icoList_; without it the list view would
    // destroy the images together with itself and they would be freed twice.
    c.lvProcesses = build.ListView({8, 8, 201, 269}, akLeft | akTop | akBottom,
                                   LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | LVS_SHAREIMAGELISTS, kGridRows,
                                   {{L"Processlist", 197}}, FontRole::ProcessList);
    c.spReadWrite = build.Create(WC_STATICW, L"", WS_VISIBLE | WS_BORDER, 0, {8, 284, 33, 9}, akLeftBottom);
    c.lbNoReadWrite = build.Label(L"No access", {56, 284, 0, kLabelHeight}, akLeftBottom);
    c.btnRefresh = build.Button(L"Refresh Processlist", {4, 332, 153, 33}, akLeftBottom);

    c.lbProc = build.Label(L"<>", {218, 16, 497, 16}, akLeft | akTop | akRight, FontRole::ProcessLabel, SS_CENTER);
    c.lvModules = build.ListView({218, 40, 494, 237}, akAll, LVS_SHOWSELALWAYS, kGridRows,
                                 {{L"Module/Object", 120},
                                  {L"Object Base", kNumberColumnWidth},
                                  {L"Object Size", kNumberColumnWidth},
                                  {L"Additional Info", 170},
                                  {L"Path", 900}});
    c.cbShowPageFile = build.CheckBox(L"Show Pagefile regions", {224, 292, 150, kCheckHeight}, akLeftBottom);
    c.cbShowFile = build.CheckBox(L"Show regular mapped files", {224, 308, 150, kCheckHeight}, akLeftBottom);
    c.cbInjection = build.CheckBox(L"Find Code Injections", {384, 292, 0, kCheckHeight}, akLeftBottom);
    c.cbExecutable = build.CheckBox(L"Show all Executable Regions (useless)", {384, 308, 0, kCheckHeight}, akLeftBottom);
    Check(c.cbShowFile);
    Check(c.cbInjection);
    Check(c.cbExecutable);
    c.btnRescan = build.Button(L"Rescan Modulelist", {216, 332, 153, 33}, akLeftBottom);
    c.btnScanProcess = build.Button(L"Scan this process", {520, 332, 153, 33}, akLeftBottom);
    // Nothing is selected yet, so there is nothing to rescan or to scan.
    EnableWindow(c.btnRescan, FALSE);
    EnableWindow(c.btnScanProcess, FALSE);
}

// The process list and the check boxes are not among these. They still react during background
// work, which is why their handlers test Busy themselves.
std::array<HWND, 4> TModulesPage::BusyControls() const {
    return {controls_.btnRefresh, controls_.btnRescan, controls_.lvModules, controls_.btnScanProcess};
}

// --- The process list -------------------------------------------------------

void TModulesPage::FillProcessList() {
    // The module rows point into the records the new snapshot frees.
    EmptyModuleRows();
    SendMessageW(controls_.lvProcesses, LVM_DELETEALLITEMS, 0, 0);
    icoList_->Reset(programIcon_);
    // Rescans of the listed processes share clean images; a new list starts afresh.
    if (host_.Env().cleanImages != nullptr) host_.Env().cleanImages->Clear();
    if (!ListProcesses(host_.Processes(), host_.Env().system, icoList_.get())) return;
    FillProcessRows(controls_.lvProcesses, host_.Processes());
}

// Puts the page back to its state without a selection, then asks the host instead of calling the
// page's own FillProcessList, because the window first has to drop the other views that point into
// the old records.
void TModulesPage::btnRefreshClick() {
    EmptyModuleRows();
    EnableWindow(controls_.btnScanProcess, FALSE);
    EnableWindow(controls_.btnRescan, FALSE);
    SetWindowTextW(controls_.lbProc, L"<>");
    host_.FillProcessList();
}

LRESULT TModulesPage::lvProcessesCustomDrawItem(NMLVCUSTOMDRAW& draw) {
    return PaintRows(draw, [](const NMCUSTOMDRAW& row) {
        views::RowPaint paint;
        paint.background = ProcessRowBackground(reinterpret_cast<const TProcess*>(row.lItemlParam));
        return paint;
    }, nullptr);
}

// The pointer is borrowed from the process list and holds only until the next snapshot; nullptr
// when no row is selected.
TProcess* TModulesPage::SelectedProcess() const {
    const int row = FirstSelectedRow(controls_.lvProcesses);
    return row < 0 ? nullptr : reinterpret_cast<TProcess*>(RowData(controls_.lvProcesses, row));
}

// The list view reports every change of an item's state here, losing the selection included; only
// a row that has just become selected starts a listing.
void TModulesPage::lvProcessesSelectItem(const NMLISTVIEW& change) {
    if (!BecameSelected(change)) return;
    if (Busy) {
        // The list stays usable during background work, so the new selection is taken back instead
        // of being left on a process that was not listed.
        UnselectRow(controls_.lvProcesses, change.iItem);
        return;
    }
    if (auto* process = reinterpret_cast<TProcess*>(change.lParam)) RefreshModuleList(*process);
}

// --- Listing a process ------------------------------------------------------

void TModulesPage::btnRescanClick() {
    // The check boxes and the Enter key lead here too and are not disabled during work; without
    // this test a second listing could replace the records the first one is still filling.
    if (Busy) return;
    if (TProcess* process = SelectedProcess()) RefreshModuleList(*process);
}

void TModulesPage::EmptyModuleRows() { SendMessageW(controls_.lvModules, LVM_DELETEALLITEMS, 0, 0); }

// Works in a fixed order: first everything that points into the old module records is dropped,
// then the worker replaces the records, and only after it has finished are rows made from them on
// the window thread.
void TModulesPage::RefreshModuleList(TProcess& process) {
    EmptyModuleRows();
    host_.ResetClassBrowser();
    // A scan's findings point into the module records the listing replaces.
    host_.DropScanOf(&process);
    // Controls are read here, before the work starts; the work touches none.
    const bool findInjections = IsChecked(controls_.cbInjection);
    const bool completed = host_.RunInBackground([this, &process, findInjections] {
        ListModulesWorker(process, findInjections);
    }, THREAD_PRIORITY_TIME_CRITICAL);
    // If the work did not start or was aborted, the records may be incomplete, so the module list
    // stays empty.
    if (!completed) return;
    AddModuleRows(process);
    // With no records, the error text set by the worker stays in the status. The number shown
    // counts rows, not records: 40 records of which the filter hides 12 give 28.
    if (process.Modules.Count() > 0)
        SetStatusTextFmt("Done. %d (modules/mappings/code-injections found.",
                         static_cast<std::int32_t>(SendMessageW(controls_.lvModules, LVM_GETITEMCOUNT, 0, 0)));
}

// Runs on the background thread. It reports through the status text and changes the window only by
// way of PostToWindow. Mappings and injections are looked for only once the basic module list has
// been read.
void TModulesPage::ListModulesWorker(TProcess& process, bool findInjections) {
    SetStatusText("Working...");
    if (!process.CanRead) {
        SetStatusText("[Error] No Access.");
        return;
    }
    Environment& environment = host_.Env();
    // A process that ended since the process list was taken has no module
    // list either: its rows would be empty, and the status says why.
    if (GetModules(process, environment) == -1 || process.Modules.Count() == 0) {
        SetStatusText("[Error] Can't retrieve basic module list.");
        return;
    }
    const std::wstring caption = Widen(Format("[%d] %s", process.Pid, process.Name));
    // The label handle and the caption are captured by value because the change runs later on the
    // window thread, when this function may have returned.
    host_.PostToWindow([label = controls_.lbProc, caption] { SetWindowTextW(label, caption.c_str()); });
    GetMappings(process, environment);
    // The box decides twice: here whether the search runs at all, and in AddModuleRows whether
    // rows of that kind are shown.
    if (findInjections) FindCodeInjections(process, environment);
}

// Has to run on the window thread after the worker, since it reads the check boxes and walks the
// records. The boxes count as they stand at this moment.
void TModulesPage::AddModuleRows(const TProcess& process) {
    const views::ModuleRowFilter filter{IsChecked(controls_.cbShowPageFile), IsChecked(controls_.cbShowFile),
                                        IsChecked(controls_.cbInjection), IsChecked(controls_.cbExecutable)};
    const HWND list = controls_.lvModules;
    // Drawing is off while rows are added, so that the list is not repainted for each one; it has
    // to be invalidated afterwards to show them.
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    int row = 0;
    for (const auto& module : process.Modules) {
        if (!views::IsModuleRowShown(module->Kind, filter)) continue;
        const auto texts = views::ModuleRowTexts(*module);
        // The row number moves on only after a successful insertion, so hidden records leave no
        // gaps: with records 0, 1 and 2 and record 1 hidden, record 2 becomes row 1. The process
        // keeps ownership of the record.
        if (InsertRow(list, row, texts, reinterpret_cast<LPARAM>(module.get())) >= 0) ++row;
    }
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
}

TModule* TModulesPage::ModuleOfRow(int row) const {
    return reinterpret_cast<TModule*>(RowData(controls_.lvModules, row));
}

// The button can be pressed when no row is selected any more; the page then goes back to its empty
// state before the message is shown.
void TModulesPage::btnScanProcessClick() {
    TProcess* process = SelectedProcess();
    if (process == nullptr) {
        EnableWindow(controls_.btnScanProcess, FALSE);
        EnableWindow(controls_.btnRescan, FALSE);
        SetWindowTextW(controls_.lbProc, L"<>");
        EmptyModuleRows();
        MessageBoxW(host_.Window(), L"Please select a process", L"[Corvalent] Error", MB_OK | MB_ICONSTOP);
        return;
    }
    host_.ScanFromModulesPage(*process);
}

// --- The module list ----------------------------------------------------------

LRESULT TModulesPage::lvModulesCustomDrawItem(NMLVCUSTOMDRAW& draw) {
    return PaintRows(draw, [](const NMCUSTOMDRAW& row) {
        const auto* module = reinterpret_cast<const TModule*>(row.lItemlParam);
        return module != nullptr ? views::ModuleRowPaint(*module) : views::RowPaint{};
    }, host_.Fonts().Get(FontRole::FormBold));
}

// Each column keeps its own direction. The flags start as false and are flipped before use, so the
// first click sorts ascending and the second descending. Clicking base, size and base again sorts
// the base column descending.
void TModulesPage::lvModulesColumnClick(int column) {
    if (column < 0 || column >= kModuleColumns) return;
    bool& flag = sortFlags_[static_cast<std::size_t>(column)];
    flag = !flag;
    const bool ascending = flag;
    // Compares the texts the rows show, built anew from the records for each comparison. Only the
    // rows move; the records keep their order, so the next listing starts in record order again
    // while the flags keep their state.
    SortRows(controls_.lvModules, [column, ascending](LPARAM left, LPARAM right) {
        const auto& a = *reinterpret_cast<const TModule*>(left);
        const auto& b = *reinterpret_cast<const TModule*>(right);
        const auto index = static_cast<std::size_t>(column);
        return views::CompareModuleRows(views::ModuleRowTexts(a)[index], views::ModuleRowTexts(b)[index], column,
                                        ascending);
    });
}

// With several rows selected this is the first of them. "Follow in Dump" stays enabled for such a
// selection and acts on that row.
TModule* TModulesPage::SelectedModule() const {
    const int row = FirstSelectedRow(controls_.lvModules);
    return row < 0 ? nullptr : ModuleOfRow(row);
}

void TModulesPage::lvModulesContextPopup(LPARAM position) {
    const int selected = SelectedCount(controls_.lvModules);
    if (selected == 0) return;
    const HMENU menu = ppModule_.Get();
    const bool single = selected == 1;
    EnableMenuEntry(menu, kS1, single);
    EnableMenuEntry(menu, kS3, single);
    EnableMenuEntry(menu, kShowCodeReferences1, single);
    EnableMenuEntry(menu, kDumpToFile1, single);
    if (single) {
        const TModule* module = SelectedModule();
        const wchar_t* caption =
            module != nullptr && HasOwnReferences(*module) ? L"Show Code References" : L"Get Code References";
        ModifyMenuW(menu, kShowCodeReferences1, MF_BYCOMMAND | MF_STRING, kShowCodeReferences1, caption);
    }
    switch (TrackContextMenu(host_.Window(), menu, ContextMenuPoint(controls_.lvModules, position))) {
    case kS1: S1Click(); break;
    case kS2: S2Click(); break;
    case kS3: S3Click(); break;
    case kShowCodeReferences1: ShowCodeReferences1Click(); break;
    case kFollowinDump1: FollowinDump1Click(); break;
    case kDumpToFile1: DumpToFile1Click(); break;
    default: break;
    }
}

void TModulesPage::S1Click() {
    if (const TModule* module = SelectedModule()) PutTextOnClipboard(host_.Window(), module->Path);
}

void TModulesPage::S2Click() { CopySelectedRows(host_.Window(), controls_.lvModules, CopyList::Modules, kModuleColumns); }

void TModulesPage::S3Click() {
    // The question comes first, as a box of its own (no owner window).
    if (MessageBoxW(nullptr, L"Do you really want to null this region?", L"[Corvalent] Question?", MB_YESNO) != IDYES)
        return;
    // The box has no owner, so the main window stays usable while it is open. Selection and Busy
    // are therefore read after the answer, and the region nulled is the one selected at that
    // moment.
    const TModule* module = SelectedModule();
    if (module == nullptr || Busy) return;
    if (NullRegion(*module, host_.Env().system)) {
        // The text is complete before the box opens, and the record is not touched after it,
        // because the list could be renewed while the box is open.
        const std::string text = Format("\"%s\" has been successfully nulled!", module->Name);
        MessageBoxW(nullptr, Widen(text).c_str(), L"[Corvalent] Notice", MB_ICONINFORMATION);
        SetStatusText(text);
    } else {
        const std::string text = Format("Error while trying to NULL \"%s\"!", module->Name);
        MessageBoxW(nullptr, Widen(text).c_str(), L"[Corvalent] Error", MB_ICONERROR);
        SetStatusText(text);
    }
}

void TModulesPage::FollowinDump1Click() {
    if (TModule* module = SelectedModule(); module != nullptr && !Busy) host_.FollowModuleInDump(*module);
}

void TModulesPage::DumpToFile1Click() {
    const TModule* module = SelectedModule();
    if (module == nullptr || module->Owner == nullptr || Busy) return;
    DumpEntryToFile(host_.Window(), host_.Env(), *module->Owner, *module);
}

void TModulesPage::ShowCodeReferences1Click() {
    TModule* module = SelectedModule();
    // Without an owning process there is no memory to walk for references.
    if (module == nullptr || module->Owner == nullptr || Busy) return;
    if (!HasOwnReferences(*module)) {
        // Walked in the background under the busy state, so that nothing can
        // free the entry meanwhile and the window keeps answering.
        TProcess& process = *module->Owner;
        if (!host_.RunInBackground([this, module, &process] { GetCodeReferences(*module, process, host_.Env()); },
                                   THREAD_PRIORITY_NORMAL))
            return;
    }
    // The window is reached through a global that is null outside the lifetime of the program
    // object that owns it.
    if (frmRef != nullptr) frmRef->ShowModal(host_.Window(), *module);
}

// --- Routing ------------------------------------------------------------------

bool TModulesPage::OnCommand(HWND from, UINT code) {
    // Other notification codes from these controls are left to the caller by answering false.
    if (code != BN_CLICKED) return false;
    if (from == controls_.btnRefresh) {
        btnRefreshClick();
        return true;
    }
    if (from == controls_.btnScanProcess) {
        btnScanProcessClick();
        return true;
    }
    // The check boxes relist the whole process instead of only filtering rows, because the
    // injection box also changes what the worker looks for.
    if (from == controls_.btnRescan || from == controls_.cbShowPageFile || from == controls_.cbShowFile ||
        from == controls_.cbInjection || from == controls_.cbExecutable) {
        btnRescanClick();
        return true;
    }
    return false;
}

// An empty result tells the caller that the page did not answer the notification; 0 is an answer.
std::optional<LRESULT> TModulesPage::OnNotify(NMHDR& header) {
    if (header.hwndFrom == controls_.lvProcesses) {
        switch (header.code) {
        case NM_CUSTOMDRAW: return lvProcessesCustomDrawItem(reinterpret_cast<NMLVCUSTOMDRAW&>(header));
        case LVN_ITEMCHANGED: lvProcessesSelectItem(reinterpret_cast<NMLISTVIEW&>(header)); return 0;
        case NM_RETURN: btnRescanClick(); return 0;
        case LVN_KEYDOWN:
            // btnRefreshClick has no Busy test of its own, since its button is switched by the
            // busy state; the key needs the test here. Rescanning by key does not, as
            // btnRescanClick tests it.
            if (ReadListKey(reinterpret_cast<NMLVKEYDOWN&>(header)) == ListKey::Refresh && !Busy) btnRefreshClick();
            return 0;
        default: return std::nullopt;
        }
    }
    if (header.hwndFrom == controls_.lvModules) {
        switch (header.code) {
        case NM_CUSTOMDRAW: return lvModulesCustomDrawItem(reinterpret_cast<NMLVCUSTOMDRAW&>(header));
        case LVN_COLUMNCLICK: lvModulesColumnClick(reinterpret_cast<NMLISTVIEW&>(header).iSubItem); return 0;
        case LVN_KEYDOWN:
            switch (ReadListKey(reinterpret_cast<NMLVKEYDOWN&>(header))) {
            case ListKey::Copy: S2Click(); break;
            case ListKey::SelectAll: SelectAllRows(controls_.lvModules); break;
            case ListKey::Refresh: btnRescanClick(); break;
            case ListKey::None: break;
            }
            return 0;
        default: return std::nullopt;
        }
    }
    return std::nullopt;
}

bool TModulesPage::OnContextMenu(HWND from, LPARAM position) {
    if (from != controls_.lvModules) return false;
    lvModulesContextPopup(position);
    return true;
}

}  // namespace corvalent::ui
