#include "ui/hooks_page.h"

#include <commctrl.h>

#include <string>
#include <unordered_map>

#include "core/activity.h"
#include "core/format.h"
#include "core/log.h"
#include "core/options.h"
#include "discovery/finding_site.h"
#include "engine/hardware_breakpoints.h"
#include "engine/thread_scan.h"
#include "engine/unhook.h"
#include "ui/busy_state.h"
#include "ui/dump_command.h"
#include "ui/list_view.h"
#include "ui/popup_menus.h"
#include "ui/wide_text.h"
#include "views/coverage_lines.h"
#include "views/finding_names.h"

namespace corvalent::ui {
namespace {

constexpr int kHookColumns = views::kHookColumnCount;

}  // namespace

THooksPage::THooksPage(PageHost& host, ControlBuilder& build) : host_(host) {
    CreateControls(build);
    ppHook_ = MakePopupMenu({{kCopy, L"Copy Line(s)"},
                             {kUnhook2, L"Unhook"},
                             {kViewHexDiff1, L"Follow in Disassembler"},
                             {kDumpToFile2, L"Dump to file..."}});
}

void THooksPage::CreateControls(ControlBuilder& build) {
    HooksPageControls& c = controls_;
    const Layout::Node page = build.Parent();
    c.lvHooks = build.ListView({3, 8, 711, 297}, akAll, LVS_SHOWSELALWAYS, kGridRows | LVS_EX_INFOTIP,
                               {{L"Hooked/Modified Object", 220},
                                {L"Hook Redirection/Info", 220},
                                {L"Type of Hook", 120},
                                {L"Original Instruction / Bytes", 150},
                                {L"New Instruction / Bytes", 150}});
    std::tie(c.gpFilter, filterNode_) = build.GroupBox(L"Filter", {2, 308, 423, 69}, akLeftBottom);
    build.SetParent(filterNode_);
    c.cbPatches = build.CheckBox(L"Patches (Detour, Inline, Relocation...)", {11, 16, 201, kCheckHeight});
    c.cbVTable = build.CheckBox(L"VTable Hooks / [.data] Function Ptr.", {11, 32, 201, kCheckHeight});
    c.cbIAT = build.CheckBox(L"IAT Hooks", {216, 16, 70, kCheckHeight});
    c.cbEAT = build.CheckBox(L"EAT Hooks", {216, 30, 70, kCheckHeight});
    c.cbHW = build.CheckBox(L"Hardware Breakpoints", {288, 16, 130, kCheckHeight});
    c.cbPGuard = build.CheckBox(L"PageGuard Candidates", {288, 32, 130, kCheckHeight});
    c.cbThreads = build.CheckBox(L"Threads (Start, Call Stacks)", {11, 48, 201, kCheckHeight});
    filterMembers_ = {c.gpFilter, c.cbPatches, c.cbVTable, c.cbIAT, c.cbEAT, c.cbHW, c.cbPGuard, c.cbThreads};
    for (HWND box : {c.cbPatches, c.cbVTable, c.cbIAT, c.cbEAT, c.cbHW, c.cbPGuard, c.cbThreads})
        SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);

    // Kept for the scan, never shown.
    build.SetParent(page);
    c.edProcessLabel = build.Label(L"Process Filter (contains)", {560, 320, 0, kLabelHeight});
    c.edProcess = build.Create(WC_EDITW, L".exe", WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, {560, 336, 121, 21},
                               akLeftBottom);
    c.btScan = build.Create(WC_BUTTONW, L"Scan", WS_TABSTOP | BS_PUSHBUTTON, 0, {686, 336, 25, 21}, akLeftBottom);
    ShowWindow(c.edProcessLabel, SW_HIDE);
    EnableWindow(c.edProcess, FALSE);
    EnableWindow(c.btScan, FALSE);
}

std::vector<HWND> THooksPage::BusyControls() const {
    std::vector<HWND> controls = filterMembers_;
    controls.push_back(controls_.btScan);
    return controls;
}

// --- The scan ----------------------------------------------------------------

ScanRequest THooksPage::ReadScanRequest() const {
    const HooksPageControls& c = controls_;
    ScanRequest request;
    request.switches.Patches = IsChecked(c.cbPatches);
    request.switches.IAT = IsChecked(c.cbIAT);
    request.switches.EAT = IsChecked(c.cbEAT);
    request.switches.VTables = IsChecked(c.cbVTable);
    request.switches.DataPointers = host_.Verbosity() > 1 && IsChecked(c.cbVTable);
    request.switches.GuardPages = IsChecked(c.cbPGuard);
    request.hardwareBreakpoints = IsChecked(c.cbHW);
    request.threads = IsChecked(c.cbThreads);
    return request;
}

void THooksPage::btScanClick(TProcess& target) {
    ClearRows();
    host_.ResetClassBrowser();
    host_.DropScanOf(nullptr);  // the previous scan's data go before the next scan starts
    // Everything the work needs from the controls is read here, on the window thread.
    const ScanRequest request = ReadScanRequest();
    const int verbosity = host_.Verbosity();
    Environment& environment = host_.Env();
    bool targetGone = false;
    LogText("Press Esc to stop the scan.");
    const bool completed = host_.RunInBackground([&] {
        if (!ProcessExists(environment.system, target.Pid)) {
            SetStatusTextFmt("Error opening [%d] %s...", target.Pid, target.Name);
            targetGone = true;
            return;
        }
        StartScan(target);
        // The listing's walk is as old as the selection of the process: the guard scan walks anew.
        target.WalkedGuards.reset();
        const ScanSwitches& s = request.switches;
        if (s.Patches || s.IAT || s.EAT || s.VTables || s.GuardPages) ScanProcess(target, s, environment);
        if (request.hardwareBreakpoints && !StopRequested()) ScanHardwareBreakpoints(target, environment);
        if (request.threads && !StopRequested()) ScanThreads(target, environment);
    }, THREAD_PRIORITY_NORMAL);
    if (!completed) return;
    if (targetGone) {
        host_.FillProcessList();  // `target` is freed with the old list
        return;
    }
    const bool stopped = StopRequested();
    host_.SetLastScanned(&target);
    AddHookRows(target, verbosity);
    host_.ShowClassInstances(target);
    const auto rows = static_cast<std::int32_t>(SendMessageW(controls_.lvHooks, LVM_GETITEMCOUNT, 0, 0));
    if (stopped) LogText("The scan was stopped: the findings shown are those found until then.");
    for (const TCoverageGap& gap : target.Coverage) LogError(views::GapLine(gap, target));
    LogTechniques(target, verbosity);
    LogTextFmt("[%d] \"%s\" : Patches found => %d", target.Pid, target.Name, rows);
    LogStepFmt("End Of Scan. (%d Patches found)", rows);
    LogText("===================================================");
    SetStatusText(views::ScanStatusText(rows, stopped, target.Coverage.Count()));
}

void THooksPage::AddHookRows(const TProcess& process, int verbosity) {
    if (process.Hooks == nullptr) return;
    const HWND list = controls_.lvHooks;
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    int row = 0;
    for (const auto& hook : *process.Hooks) {
        switch (views::FateOfHook(*hook, verbosity)) {
        case views::HookRowFate::DiscardedHugePatch: LogSuccess(views::DiscardedHugePatchLine(*hook, PatchVal)); continue;
        case views::HookRowFate::AboveVerbosity: continue;
        case views::HookRowFate::Shown: break;
        }
        const auto texts = views::HookRowTexts(*hook, process);
        if (InsertRow(list, row, texts, reinterpret_cast<LPARAM>(hook.get())) >= 0) ++row;
    }
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
}

// Each finding the technique table knows, and each entry that is one.
void THooksPage::LogTechniques(const TProcess& process, int verbosity) {
    for (const auto& entry : process.Modules)
        if (const std::string line = views::EntryTechniqueLine(*entry, process.Is64Bit); !line.empty()) LogHint(line);
    if (process.Hooks == nullptr) return;
    for (const auto& hook : *process.Hooks)
        if (hook->Technique && views::FateOfHook(*hook, verbosity) == views::HookRowFate::Shown)
            LogHint(views::TechniqueLine(process, *hook));
}

void THooksPage::ClearRows() { SendMessageW(controls_.lvHooks, LVM_DELETEALLITEMS, 0, 0); }

const THook* THooksPage::HookOfRow(int row) const {
    return reinterpret_cast<const THook*>(RowData(controls_.lvHooks, row));
}

// --- The list ------------------------------------------------------------------

LRESULT THooksPage::lvHooksCustomDrawItem(NMLVCUSTOMDRAW& draw) {
    return PaintRows(draw, [](const NMCUSTOMDRAW& row) {
        const auto* hook = reinterpret_cast<const THook*>(row.lItemlParam);
        if (hook == nullptr) return views::RowPaint{};
        views::HookPaint paint = views::HookRowPaint(*hook);
        if (paint.light3dBackground) paint.paint.background = GetSysColor(COLOR_3DLIGHT);
        return paint.paint;
    }, nullptr);
}

void THooksPage::lvHooksColumnClick(int column) {
    if (column < 0 || column >= kHookColumns) return;
    bool& flag = sortFlags_[static_cast<std::size_t>(column)];
    flag = !flag;
    const bool ascending = flag;
    const HWND list = controls_.lvHooks;
    // The rows' own texts are compared: what the user sees is what sorts.
    std::unordered_map<LPARAM, std::string> texts;
    for (int row = 0; row < static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); ++row)
        texts[RowData(list, row)] = Narrow(ItemText(list, row, column));
    SortRows(list, [&](LPARAM left, LPARAM right) {
        return views::CompareHookTexts(texts[left], texts[right], ascending);
    });
}

void THooksPage::lvHooksContextPopup(LPARAM position) {
    const int selected = SelectedCount(controls_.lvHooks);
    if (selected == 0) return;
    EnableMenuEntry(ppHook_.Get(), kViewHexDiff1, selected == 1);
    EnableMenuEntry(ppHook_.Get(), kDumpToFile2, selected == 1 && EntryOfFirstSelected() != nullptr);
    switch (TrackContextMenu(host_.Window(), ppHook_.Get(), ContextMenuPoint(controls_.lvHooks, position), true)) {
    case kCopy: CopyClick(); break;
    case kUnhook2: Unhook2Click(); break;
    case kViewHexDiff1:
        if (const THook* hook = HookOfRow(FirstSelectedRow(controls_.lvHooks))) host_.FollowFinding(*hook);
        break;
    case kDumpToFile2: DumpToFile2Click(); break;
    default: break;
    }
}

const TModule* THooksPage::EntryOfFirstSelected() const {
    const THook* hook = HookOfRow(FirstSelectedRow(controls_.lvHooks));
    const TProcess* process = host_.LastScanned();
    return hook != nullptr && process != nullptr ? process->Modules.FindByAddress(FindingSite(*hook)) : nullptr;
}

void THooksPage::DumpToFile2Click() {
    const TModule* entry = EntryOfFirstSelected();
    if (entry == nullptr || Busy) return;
    DumpEntryToFile(host_.Window(), host_.Env(), *host_.LastScanned(), *entry);
}

void THooksPage::CopyClick() { CopySelectedRows(host_.Window(), controls_.lvHooks, CopyList::Hooks, kHookColumns); }

void THooksPage::Unhook2Click() {
    const HWND list = controls_.lvHooks;
    if (SelectedCount(list) == 0) return;
    TargetAccess& system = host_.Env().system;
    for (int row = 0; row < static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));) {
        const bool selected = SendMessageW(list, LVM_GETITEMSTATE, static_cast<WPARAM>(row), LVIS_SELECTED) != 0;
        const THook* hook = HookOfRow(row);
        if (!selected || hook == nullptr) {
            ++row;
            continue;
        }
        if (IsRefusedUnhook(*hook)) MessageBeep(MB_ICONHAND);
        if (UnhookFinding(*hook, system)) {
            SendMessageW(list, LVM_DELETEITEM, static_cast<WPARAM>(row), 0);  // the next row moves up
        } else {
            ++row;
        }
    }
}

// --- Routing ---------------------------------------------------------------------

bool THooksPage::OnCommand(HWND from, UINT code) {
    if (code != BN_CLICKED) return false;
    if (from == controls_.cbPatches) {
        cbPatchesClick();
        return true;
    }
    return false;
}

std::optional<LRESULT> THooksPage::OnNotify(NMHDR& header) {
    if (header.hwndFrom != controls_.lvHooks) return std::nullopt;
    switch (header.code) {
    case NM_CUSTOMDRAW: return lvHooksCustomDrawItem(reinterpret_cast<NMLVCUSTOMDRAW&>(header));
    case LVN_COLUMNCLICK: lvHooksColumnClick(reinterpret_cast<NMLISTVIEW&>(header).iSubItem); return 0;
    case LVN_KEYDOWN:
        switch (ReadListKey(reinterpret_cast<NMLVKEYDOWN&>(header))) {
        case ListKey::Copy: CopyClick(); break;
        case ListKey::SelectAll: SelectAllRows(controls_.lvHooks); break;
        default: break;
        }
        return 0;
    default: return std::nullopt;
    }
}

bool THooksPage::OnContextMenu(HWND from, LPARAM position) {
    if (from != controls_.lvHooks) return false;
    lvHooksContextPopup(position);
    return true;
}

}  // namespace corvalent::ui
