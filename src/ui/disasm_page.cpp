#include "ui/disasm_page.h"

#include <algorithm>
#include <utility>

#include "discovery/module_list.h"
#include "target/memory_access.h"
#include "target/region_reader.h"
#include "ui/busy_state.h"
#include "ui/list_view.h"
#include "ui/popup_menus.h"
#include "ui/startup_caption.h"

namespace corvalent::ui {
namespace {

constexpr int kColumns = 3;
constexpr int kDisassemblyColumn = 2;
// Bytes of the hook's destination shown after the hooked code.
constexpr std::uint64_t kDestinationBytes = 64;
// Bytes of a thread's code shown from the address its finding names.
constexpr std::uint64_t kThreadCodeBytes = 256;

// Each module's own word size: a WOW64 process holds 32- and 64-bit code.
disasm::CodeMode ModeOf(const TModule& module) {
    return module.Is64Bit ? disasm::CodeMode::x86_64 : disasm::CodeMode::x86_32;
}

// The listed entry that names an address, or `unlisted` (named "?", in the
// word size of the process's program) for addresses outside every entry.
const TModule& NamingEntry(TProcess& process, std::uint64_t address, TModule& unlisted) {
    if (const TModule* module = process.Modules.FindByAddress(address)) return *module;
    unlisted.Owner = &process;
    unlisted.Name = "?";
    unlisted.Is64Bit = process.Is64Bit;
    return unlisted;
}

// Where a finding's own bytes lie in its module, and how many there are. A
// patch or relocation at its RVA; an import, export or data slot (whose RVA
// may name the exporting module's function) at the slot it redirected.
std::pair<std::uint64_t, std::uint64_t> HookedBytes(const THook& finding, const TModule& module) {
    const bool slot = finding.Kind == hkIAT || finding.Kind == hkEAT || finding.Kind == hkPointer;
    if (!slot || finding.RestoreAddress < module.Base || finding.RestoreAddress - module.Base >= module.Size)
        return {finding.Rva, finding.Size};
    const std::uint64_t width = finding.Kind == hkEAT ? 4 : module.PointerSize();
    return {finding.RestoreAddress - module.Base, width};
}

}  // namespace

TDisasmPage::TDisasmPage(PageHost& host, ControlBuilder& build) : host_(host) {
    CreateControls(build);
    ppDisasm_ = MakePopupMenu({{kCopyLines1, L"Copy Line(s)"}});
}

void TDisasmPage::CreateControls(ControlBuilder& build) {
    // Their heights follow the window's height (FormResize), not anchors.
    controls_.lvDisasm = build.ListView({8, 8, 701, 177}, akLeft | akTop | akRight, LVS_SHOWSELALWAYS,
                                        LVS_EX_FULLROWSELECT, {{L"Address", kProgramIs64Bit ? 250 : 170}, {L"Hex-Dump", 140}, {L"Disassembly", 400}});
    // Taken before the next control is created, as the builder remembers a single last node.
    controls_.lvDisasmNode = build.LastNode();
    controls_.HexDump = build.Create(THexView::kClassName, L"", WS_VISIBLE | WS_TABSTOP | WS_VSCROLL, WS_EX_CLIENTEDGE,
                                     {8, 195, 701, 177}, akLeft | akTop | akRight, FontRole::HexDump);
    controls_.HexDumpNode = build.LastNode();
}

// --- Filling ------------------------------------------------------------------

void TDisasmPage::FillDisassembly(const TModule& module, std::span<const std::uint8_t> code, std::uint32_t length,
                                  std::uint64_t start) {
    const HWND list = controls_.lvDisasm;
    // Drawing is off while the rows are replaced. Turning it on again does not repaint what
    // changed meanwhile, hence the InvalidateRect at the end.
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    // The rows go before their records, so no row is left pointing at a record that is gone.
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    rows_.clear();
    const disasm::Disassembler disassembler(ModeOf(module));
    AddLines(views::DisassembleLines(module, code, length, start, disassembler, ModeOf(module)), true);
    lastRecordRow_ = static_cast<int>(rows_.size()) - 1;
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
}

void TDisasmPage::AddLines(const std::vector<views::DisasmLine>& lines, bool withRecords) {
    // Records first, so that the rows' data (an index plus one) stay valid.
    if (withRecords)
        for (const views::DisasmLine& line : lines) rows_.push_back(line.row);
    // Three lines added to an empty rows_ give firstRecord 3 - 3 = 0 and row data 1, 2 and 3.
    const std::size_t firstRecord = rows_.size() - (withRecords ? lines.size() : 0);
    int row = static_cast<int>(SendMessageW(controls_.lvDisasm, LVM_GETITEMCOUNT, 0, 0));
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const LPARAM data = withRecords ? static_cast<LPARAM>(firstRecord + index + 1) : 0;
        // A failed insertion does not advance the row, yet the later rows keep the right records,
        // since their data comes from the line's index and not from the row's position.
        if (InsertRow(controls_.lvDisasm, row, lines[index].texts, data) >= 0) ++row;
    }
}

// Null for rows without a record. The pointer leads into rows_ and is good only until the next
// fill.
const views::TDisasmRow* TDisasmPage::RowOf(int row) const {
    const LPARAM data = RowData(controls_.lvDisasm, row);
    if (data <= 0 || static_cast<std::size_t>(data) > rows_.size()) return nullptr;
    return &rows_[static_cast<std::size_t>(data) - 1];
}

// Where the hook leads, read from the target now (the payload at the end of a
// relay chain for a detour through relay stubs), below the hooked code.
void TDisasmPage::ShowDestination(const THook& finding) {
    if (finding.Destination == 0 || finding.Process == nullptr) return;
    const TProcess& process = *finding.Process;
    const auto code = ReadTargetRegion(host_.Env().system, process.Ref(), finding.Destination, kDestinationBytes);
    if (!code) return;
    const std::string header = "=> " + DescribeAddress(process, finding.Destination, true, true);
    const std::string texts[kColumns] = {"", "", header};
    InsertRow(controls_.lvDisasm, static_cast<int>(SendMessageW(controls_.lvDisasm, LVM_GETITEMCOUNT, 0, 0)), texts, 0);
    TModule unlisted;
    const TModule& naming = NamingEntry(*finding.Process, finding.Destination, unlisted);
    const disasm::Disassembler disassembler(ModeOf(naming));
    AddLines(views::DisassembleLines(naming, code->Bytes(), static_cast<std::uint32_t>(kDestinationBytes),
                                     finding.Destination, disassembler, ModeOf(naming)),
             false);
}

bool TDisasmPage::ShowThreadCode(const THook& finding) {
    if (finding.Process == nullptr || finding.Address == 0) return false;
    TProcess& process = *finding.Process;
    const RegionCopy code = ReadTargetRegionAround(host_.Env().system, process.Ref(), finding.Address, kThreadCodeBytes, false);
    if (code.bytes == nullptr) return false;
    TModule unlisted;
    const TModule& naming = NamingEntry(process, finding.Address, unlisted);
    THexView& hex = HexView();
    hex.SetData(code.bytes->Bytes(), finding.Address, naming.Is64Bit);
    hex.SetCaret(0);
    FillDisassembly(naming, code.bytes->Bytes(), static_cast<std::uint32_t>(kThreadCodeBytes), finding.Address);
    return true;
}

bool TDisasmPage::ViewHexDiff1Click(const THook& finding) {
    if (finding.Kind == hkThread) return ShowThreadCode(finding);
    TModule* module = finding.Module;
    if (module == nullptr || module->MemCopy == nullptr || module->CleanImage == nullptr) return false;
    const std::span<const std::uint8_t> copy = module->MemCopy->Bytes();
    const auto [hookedRva, hookedSize] = HookedBytes(finding, *module);
    if (hookedRva >= copy.size()) return false;
    const auto rva = static_cast<std::size_t>(hookedRva);
    const std::size_t shown = std::min<std::size_t>(kMostBytes, copy.size() - rva);
    const std::span<const std::uint8_t> clean = module->CleanImage->Bytes();
    const std::span<const std::uint8_t> cleanShown =
        rva < clean.size() ? clean.subspan(rva, std::min(shown, clean.size() - rva)) : std::span<const std::uint8_t>();
    THexView& hex = HexView();
    hex.SetData(copy.subspan(rva, shown), module->Base + rva, module->Is64Bit, cleanShown);
    hex.SetCaret(0);
    hex.SetSelection(0, static_cast<std::size_t>(std::min<std::uint64_t>(hookedSize, shown)));
    const std::uint64_t length = std::min<std::uint64_t>(kMostBytes, module->Size - std::min<std::uint64_t>(module->Size, rva));
    const std::uint64_t start = rva == finding.Rva ? finding.Address : module->Base + rva;
    FillDisassembly(*module, copy.subspan(rva), static_cast<std::uint32_t>(length), start);
    ShowDestination(finding);
    return true;
}

bool TDisasmPage::FollowinDump1Click(TModule& module) {
    if (module.MemCopy == nullptr) ReadModuleMemory(module, host_.Env().system);
    if (module.MemCopy == nullptr) return false;
    const std::span<const std::uint8_t> copy = module.MemCopy->Bytes();
    const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>({kMostBytes, module.Size, copy.size()}));
    std::span<const std::uint8_t> clean;
    if (module.CleanImage != nullptr) clean = module.CleanImage->Bytes().first(std::min(shown, module.CleanImage->Bytes().size()));
    HexView().SetData(copy.first(shown), module.Base, module.Is64Bit, clean);
    FillDisassembly(module, copy, static_cast<std::uint32_t>(shown), module.Base);
    return true;
}

// --- The list -------------------------------------------------------------------

void TDisasmPage::lvDisasmSelectItem(int changedRow) {
    const HWND list = controls_.lvDisasm;
    THexView& hex = HexView();
    const std::vector<int> selected = SelectedRows(list);
    if (selected.size() >= 2) {
        std::vector<views::TDisasmRow> records;
        // Destination rows have no record and are left out; if nothing else is selected, the hex
        // view keeps its marks.
        for (const int row : selected)
            if (const views::TDisasmRow* record = RowOf(row)) records.push_back(*record);
        if (records.empty()) return;
        const views::ByteRange range = views::MarkedBytes(records);
        hex.SetCaret(range.start);
        hex.SetSelection(range.start, range.start + range.length);
        return;
    }
    if (const views::TDisasmRow* record = RowOf(changedRow)) {
        hex.SetCaret(record->Offset);
        // The second argument is the end, not the length: offset 16 with length 5 selects from 16
        // to 21.
        hex.SetSelection(record->Offset, record->Offset + record->Length);
    }
}

LRESULT TDisasmPage::lvDisasmCustomDrawSubItem(NMLVCUSTOMDRAW& draw) {
    switch (draw.nmcd.dwDrawStage) {
    // Each of the first two answers asks for the next finer stage; without them the subitem stage
    // would not arrive.
    case CDDS_PREPAINT: return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT: return CDRF_NOTIFYSUBITEMDRAW;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
        views::RowPaint paint;
        const views::TDisasmRow* record = RowOf(static_cast<int>(draw.nmcd.dwItemSpec));
        if (draw.iSubItem == kDisassemblyColumn && record != nullptr) paint = views::DisassemblyPaint(record->Style);
        // Colour and font are set for plain cells too, because what one cell sets would otherwise
        // carry over to the next.
        draw.clrText = paint.text.value_or(RGB(0, 0, 0));
        SelectObject(draw.nmcd.hdc, host_.Fonts().Get(paint.bold ? FontRole::FormBold : FontRole::Form));
        return CDRF_NEWFONT;
    }
    default: return CDRF_DODEFAULT;
    }
}

void TDisasmPage::CopyLines1Click() {
    CopySelectedRows(host_.Window(), controls_.lvDisasm, CopyList::Disassembly, kColumns);
}

// An empty result means the notification was not handled here.
std::optional<LRESULT> TDisasmPage::OnNotify(NMHDR& header) {
    if (header.hwndFrom != controls_.lvDisasm) return std::nullopt;
    switch (header.code) {
    case NM_CUSTOMDRAW: return lvDisasmCustomDrawSubItem(reinterpret_cast<NMLVCUSTOMDRAW&>(header));
    case LVN_ITEMCHANGED: {
        const auto& change = reinterpret_cast<NMLISTVIEW&>(header);
        // Reacts only when the selected bit flips. If a selected row merely gains the focus, the
        // state goes from 2 to 3; the difference is 1, without LVIS_SELECTED (2), and nothing
        // happens.
        if ((change.uChanged & LVIF_STATE) != 0 && ((change.uNewState ^ change.uOldState) & LVIS_SELECTED) != 0)
            lvDisasmSelectItem(change.iItem);
        return 0;
    }
    case LVN_KEYDOWN:
        switch (ReadListKey(reinterpret_cast<NMLVKEYDOWN&>(header))) {
        case ListKey::Copy: CopyLines1Click(); break;
        case ListKey::SelectAll: SelectAllRows(controls_.lvDisasm); break;
        default: break;
        }
        return 0;
    default: return std::nullopt;
    }
}

bool TDisasmPage::OnContextMenu(HWND from, LPARAM position) {
    if (from != controls_.lvDisasm) return false;
    // With nothing selected the request still counts as handled, but no menu opens.
    if (SelectedCount(controls_.lvDisasm) == 0) return true;
    if (TrackContextMenu(host_.Window(), ppDisasm_.Get(), ContextMenuPoint(controls_.lvDisasm, position)) == kCopyLines1)
        CopyLines1Click();
    return true;
}

}  // namespace corvalent::ui
