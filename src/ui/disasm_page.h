#pragma once
// The "Disassembler" page: up to 4096 bytes of a module's copy of the
// target's memory as instructions (`lvDisasm`) and as a hex view (`HexDump`)
// that marks the bytes differing from the clean image; selected instruction
// rows mark their bytes in the hex view. A finding followed here also shows
// the code its hook leads to.

#include <windows.h>
#include <commctrl.h>

#include <cstdint>
#include <span>
#include <vector>

#include "core/hook.h"
#include "ui/control_builder.h"
#include "ui/hex_view.h"
#include "ui/page_host.h"
#include "ui/win_handles.h"
#include "views/disasm_rows.h"

namespace corvalent::ui {

struct DisasmPageControls {
    HWND lvDisasm = nullptr;
    HWND HexDump = nullptr;
    Layout::Node lvDisasmNode = 0;
    Layout::Node HexDumpNode = 0;
};

class TDisasmPage final : public TPage {
public:
    static constexpr std::uint32_t kMostBytes = 4096;

    TDisasmPage(PageHost& host, ControlBuilder& build);

    const DisasmPageControls& Controls() const { return controls_; }
    THexView& HexView() const { return *THexView::Of(controls_.HexDump); }
    HMENU Menu() const { return ppDisasm_.Get(); }

    // "Follow in Disassembler": the finding's module bytes from its RVA (for
    // an import, export or data slot, from the slot), the hooked bytes
    // selected; false (nothing changes) when its module has no memory copy
    // and clean image. A thread finding shows the code at its address as the
    // target holds it now.
    bool ViewHexDiff1Click(const THook& finding);
    // "Follow in Dump": the module's first bytes; false when they cannot be read.
    bool FollowinDump1Click(TModule& module);
    void CopyLines1Click();

    // Refills the list with the instructions of `length` bytes of `code`
    // (which may run on to the end of the module copy), the first at `start`.
    void FillDisassembly(const TModule& module, std::span<const std::uint8_t> code, std::uint32_t length,
                         std::uint64_t start);
    const views::TDisasmRow* RowOf(int row) const;

    bool OnCommand(HWND, UINT) override { return false; }
    std::optional<LRESULT> OnNotify(NMHDR& header) override;
    bool OnContextMenu(HWND from, LPARAM position) override;

private:
    void CreateControls(ControlBuilder& build);
    void AddLines(const std::vector<views::DisasmLine>& lines, bool withRecords);
    void ShowDestination(const THook& finding);
    // The code at a thread finding's address, read from the target (guarded
    // and no-access pages are not touched and show as zeros).
    bool ShowThreadCode(const THook& finding);
    void lvDisasmSelectItem(int changedRow);
    LRESULT lvDisasmCustomDrawSubItem(NMLVCUSTOMDRAW& draw);

    PageHost& host_;
    DisasmPageControls controls_;
    UniqueMenu ppDisasm_;
    std::vector<views::TDisasmRow> rows_;  // the rows' records, until the next fill
    int lastRecordRow_ = -1;                // rows after it show the hook's destination
};

}  // namespace corvalent::ui
