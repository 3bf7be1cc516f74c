#pragma once
// The "Class-Instance-Browser" page: the global class instances whose vtables
// the last scan traced, and the chosen one's vtable slot by slot with the
// clean and the current method address.

#include <windows.h>
#include <commctrl.h>

#include "ui/control_builder.h"
#include "ui/page_host.h"

namespace corvalent::ui {

struct ClassesPageControls {
    HWND lbClassIns = nullptr;
    HWND lvClasses = nullptr;
    HWND GroupBox1 = nullptr;
    HWND Label5 = nullptr;
    HWND Label2 = nullptr;
    HWND Label3 = nullptr;
    HWND lbOwnerMod = nullptr;
    HWND lbBaseAddr = nullptr;
    HWND lbSize = nullptr;
    HWND Label4 = nullptr;
    HWND lvVirtualMethods = nullptr;
};

class TClassesPage final : public TPage {
public:
    TClassesPage(PageHost& host, ControlBuilder& build);

    const ClassesPageControls& Controls() const { return controls_; }

    // Empties both lists and sets the three value labels to "<>".
    void Reset();
    // One row per traced vtable of the scanned process's modules.
    void Fill(const TProcess& process);

    bool OnCommand(HWND, UINT) override { return false; }
    std::optional<LRESULT> OnNotify(NMHDR& header) override;
    bool OnContextMenu(HWND, LPARAM) override { return false; }

private:
    void CreateControls(ControlBuilder& build);
    void lvClassesSelectItem(const NMLISTVIEW& change);
    LRESULT lvVirtualMethodsCustomDrawItem(NMLVCUSTOMDRAW& draw);

    PageHost& host_;
    ClassesPageControls controls_;
};

}  // namespace corvalent::ui
