#include "ui/classes_page.h"

#include <tuple>

#include "discovery/module_list.h"
#include "discovery/vtables.h"
#include "ui/busy_state.h"
#include "ui/list_view.h"
#include "ui/startup_caption.h"
#include "ui/wide_text.h"
#include "views/class_rows.h"

namespace corvalent::ui {
namespace {

// The data of a method row whose slot was modified.
constexpr LPARAM kModifiedSlot = 2;

}  // namespace

TClassesPage::TClassesPage(PageHost& host, ControlBuilder& build) : host_(host) { CreateControls(build); }

void TClassesPage::CreateControls(ControlBuilder& build) {
    ClassesPageControls& c = controls_;
    const Layout::Node page = build.Parent();
    c.lbClassIns = build.Label(L"Global Class Instances", {32, 8, 0, kLabelHeight}, akLeftTop, FontRole::FormBoldUnderline);
    // The list's one column keeps the caption of the process list it was copied
    // from; the header is not shown, since it would mislabel the class instances.
    c.lvClasses = build.ListView({8, 32, 185, 329}, akLeft | akTop | akBottom,
                                 LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOCOLUMNHEADER, kGridRows,
                                 {{L"Processlist", 197}}, FontRole::FormBold);

    Layout::Node group = 0;
    std::tie(c.GroupBox1, group) = build.GroupBox(L"VTable", {200, 8, 505, 353}, akAll);
    build.SetParent(group);
    c.Label5 = build.Label(L"Ownermodule:", {16, 24, 0, kLabelHeight});
    c.Label2 = build.Label(L"BaseAddress:", {16, 48, 0, kLabelHeight});
    c.Label3 = build.Label(L"Size:", {16, 72, 0, kLabelHeight});
    constexpr unsigned akLeftTopRight = akLeft | akTop | akRight;
    c.lbOwnerMod = build.Label(L"<>", {120, 24, 369, kLabelHeight}, akLeftTopRight, FontRole::FormBold);
    c.lbBaseAddr = build.Label(L"<>", {120, 48, 369, kLabelHeight}, akLeftTopRight, FontRole::FormBold);
    c.lbSize = build.Label(L"<>", {120, 72, 369, kLabelHeight}, akLeftTopRight, FontRole::FormBold);
    c.Label4 = build.Label(L"Hint: To view global class-instances of a process scan for VTable-Hooks.",
                           {16, 104, 0, kLabelHeight});
    c.lvVirtualMethods = build.ListView({16, 128, 473, 209}, akAll, LVS_SINGLESEL | LVS_SHOWSELALWAYS,
                                        kGridRows | LVS_EX_INFOTIP,
                                        {{L"Entry-Address", kProgramIs64Bit ? 140 : 100},
                                         {L"Method-Address", kProgramIs64Bit ? 340 : 220},
                                         {L"Original/Modified", 100}});
    build.SetParent(page);
}

void TClassesPage::Reset() {
    SendMessageW(controls_.lvClasses, LVM_DELETEALLITEMS, 0, 0);
    SendMessageW(controls_.lvVirtualMethods, LVM_DELETEALLITEMS, 0, 0);
    for (HWND label : {controls_.lbOwnerMod, controls_.lbBaseAddr, controls_.lbSize}) SetWindowTextW(label, L"<>");
}

void TClassesPage::Fill(const TProcess& process) {
    int row = 0;
    for (const auto& module : process.Modules) {
        if (module->VTables == nullptr) continue;
        for (const auto& vtable : *module->VTables) {
            const std::string caption = "@" + DescribeAddress(process, vtable->ClassInstance, true, false);
            if (InsertRow(controls_.lvClasses, row, std::span(&caption, 1), reinterpret_cast<LPARAM>(vtable.get())) >= 0)
                ++row;
        }
    }
}

void TClassesPage::lvClassesSelectItem(const NMLISTVIEW& change) {
    if (!BecameSelected(change)) return;
    if (Busy) {
        UnselectRow(controls_.lvClasses, change.iItem);
        return;
    }
    const auto* vtable = reinterpret_cast<const TVtable*>(change.lParam);
    if (vtable == nullptr) return;
    const views::VtableLabels labels = views::VtableLabelTexts(*vtable);
    SetWindowTextUtf8(controls_.lbOwnerMod, labels.ownerModule);
    SetWindowTextUtf8(controls_.lbBaseAddr, labels.baseAddress);
    SetWindowTextUtf8(controls_.lbSize, labels.size);
    const HWND list = controls_.lvVirtualMethods;
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    for (std::size_t index = 0; index < vtable->Methods.size(); ++index) {
        const auto texts = views::MethodRowTexts(*vtable, index);
        InsertRow(list, static_cast<int>(index), texts, vtable->Methods[index].Modified ? kModifiedSlot : 0);
    }
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
}

LRESULT TClassesPage::lvVirtualMethodsCustomDrawItem(NMLVCUSTOMDRAW& draw) {
    return PaintRows(draw, [](const NMCUSTOMDRAW& row) {
        views::RowPaint paint;
        if (row.lItemlParam == kModifiedSlot) paint.background = views::kYellow;
        return paint;
    }, nullptr);
}

std::optional<LRESULT> TClassesPage::OnNotify(NMHDR& header) {
    if (header.hwndFrom == controls_.lvClasses && header.code == LVN_ITEMCHANGED) {
        lvClassesSelectItem(reinterpret_cast<NMLISTVIEW&>(header));
        return 0;
    }
    if (header.hwndFrom == controls_.lvVirtualMethods && header.code == NM_CUSTOMDRAW)
        return lvVirtualMethodsCustomDrawItem(reinterpret_cast<NMLVCUSTOMDRAW&>(header));
    return std::nullopt;
}

}  // namespace corvalent::ui
