// Scanning from the window: the hooking target's findings as rows (texts,
// destinations, colours), sorting, copying, undoing, nulling a region, a
// stopped scan and a target that is gone.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "core/hook.h"
#include "core/text.h"
#include "discovery/process.h"
#include "gui/target_fixture.h"
#include "support/child_process.h"
#include "ui/busy_state.h"
#include "ui/list_view.h"
#include "discovery/vtables.h"
#include "views/class_rows.h"
#include "views/hook_rows.h"
#include "views/list_order.h"

namespace corvalent::testing {
namespace {

// Drives the real window as a user would: it clicks Scan through window messages, then reads the
// list cells, labels, status line and hex view back as text. Each test compares these with two
// other sources, the finding records behind the rows and the addresses the target published by
// name through session_->Value. A scan runs inside the click, so its results are there when
// SendMessage returns. A test that needs another target replaces session_ before it lists and
// scans.
class HooksPageTest : public TargetProgramTest {
protected:
    const ui::HooksPageControls& Hooks() { return Form().HooksPage().Controls(); }

    void SetVerbosity(int position) {
        SendMessageW(Controls().tbVerbos, TBM_SETPOS, TRUE, position);
        // TBM_SETPOS moves the thumb without telling the parent window. The scroll message a
        // user's drag would end with is therefore sent by hand, with the trackbar's handle in
        // lParam as the control itself passes it.
        SendMessageW(GetParent(Controls().tbVerbos), WM_HSCROLL, TB_ENDTRACK,
                     reinterpret_cast<LPARAM>(Controls().tbVerbos));
    }

    // Lists the target and scans it from the modules page, as the user does.
    void ScanTarget() {
        ListTarget();
        // SendMessage returns once the click has been handled, the whole scan included, so callers
        // read the results on the next line without waiting.
        SendMessageW(Page().btnScanProcess, BM_CLICK, 0, 0);
    }

    // Gives the first matching row in the order now shown, or -1. A row number holds only until
    // the list is sorted, filled again or loses rows, so it is looked up anew after such a step.
    int RowOf(const std::function<bool(const THook&)>& matches) {
        for (int row = 0; row < ListRowCount(Hooks().lvHooks); ++row)
            if (const THook* hook = Form().HooksPage().HookOfRow(row); hook != nullptr && matches(*hook)) return row;
        return -1;
    }

    std::string Cell(int row, int column) { return ListItemText(Hooks().lvHooks, row, column); }
};

// Takes one finding of each kind through all that the page shows of it, then sorts and copies the
// list. The sort comes last among the row checks because it changes which row holds which finding.
TEST_F(HooksPageTest, ScanShowsEveryFindingWithWhereItLeads) {
    SetVerbosity(3);
    ScanTarget();
    const HWND list = Hooks().lvHooks;
    EXPECT_EQ(SendMessageW(Controls().pgMain, TCM_GETCURSEL, 0, 0), ui::kPageHooks);
    EXPECT_TRUE(IsWindowVisible(Controls().pages[ui::kPageHooks]));
    ASSERT_GT(ListRowCount(list), 0);
    // The count on the status line has to equal the rows, so a finding that was counted but not
    // listed fails here.
    EXPECT_EQ(StatusText(Controls().sbar), Format("Done. %d Hooks found.", ListRowCount(list)));
    EXPECT_EQ(Form().LastScanned()->Pid, session_->Pid());
    // The traced class instances fill the class-instance page, "@" and where the object lies.
    const auto& classes = Form().ClassesPage().Controls();
    ASSERT_GT(ListRowCount(classes.lvClasses), 0);
    EXPECT_EQ(ListItemText(classes.lvClasses, 0).rfind("@scan_", 0), 0u) << ListItemText(classes.lvClasses, 0);

    const std::uint64_t payload = session_->Value("payload");
    const std::string payloadText = Format("%x", payload);  // in every address form
    struct Expected {
        const char* name;
        std::function<bool(const THook&)> matches;
        const char* typePrefix;
        bool leadsToPayload;
        COLORREF background;  // 0xFFFFFFFF: the list's own
    };
    // RGB() leaves the top byte zero, so this value cannot equal a real colour. Rows marked with
    // it do not have their background checked.
    constexpr COLORREF kDefault = 0xFFFFFFFF;
    // Patches and data pointers are recognised by the changed address itself. The import and
    // export findings go by RestoreAddress, which is the slot to write back. The virtual method
    // and the hardware breakpoint have no published address here, so the first row of that type or
    // kind is taken.
    const Expected expected[] = {
        {"push/ret", [&](const THook& h) { return h.Kind == hkPatch && h.Address == session_->Value("sitePushRet"); },
         "Inline - PushRet", true, kDefault},
        {"int3", [&](const THook& h) { return h.Kind == hkPatch && h.Address == session_->Value("siteInt3"); },
         "Inline - INT 3", false, kDefault},
        {"iat", [&](const THook& h) { return h.Kind == hkIAT && h.RestoreAddress == session_->Value("iatSlot"); },
         "IAT - Intermodular", true, RGB(255, 255, 0)},
        {"eat", [&](const THook& h) { return h.Kind == hkEAT && h.RestoreAddress == session_->Value("eatSlot"); },
         "EAT - Local (Hidden)", false, RGB(255, 255, 0)},
        {"virtual method", [](const THook& h) { return h.Kind == hkPointer && h.TypeText == "VirtualMethod - Intermodular"; },
         "VirtualMethod - Intermodular", true, RGB(255, 0, 0)},
        {"guard pointer", [&](const THook& h) { return h.Kind == hkPointer && h.Address == session_->Value("guardSlot"); },
         "Guard Pointer - Intermodular", true, RGB(255, 0, 0)},
        {"library name", [&](const THook& h) { return h.Kind == hkImportDescriptor && h.Address == session_->Value("libraryName"); },
         "IAT - Library Name Changed", false, RGB(255, 255, 0)},
        {"data pointer", [&](const THook& h) { return h.Kind == hkPointer && h.Address == session_->Value("dataPointer"); },
         "[.data] PTR - Intermodular", true, RGB(0, 255, 0)},
        {"hardware breakpoint", [](const THook& h) { return h.Kind == hkHardwareBreakpoint; }, "HW Breakpoint", false,
         RGB(0, 255, 255)},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const int row = RowOf(e.matches);
        ASSERT_GE(row, 0);
        // The cells are first compared with what the formatter makes of the same record, which
        // proves that the list shows the right record in each column. The fixed prefix, payload
        // address and colour below then check the content, which the formatter alone could not.
        const auto texts = views::HookRowTexts(*Form().HooksPage().HookOfRow(row), *Form().LastScanned());
        for (int column = 0; column < views::kHookColumnCount; ++column)
            EXPECT_EQ(Cell(row, column), texts[static_cast<std::size_t>(column)]);
        // rfind with position 0 looks only at the start of the text, so this is a "starts with"
        // test. What follows the prefix, such as a byte count, is left open.
        EXPECT_EQ(Cell(row, 2).rfind(e.typePrefix, 0), 0u) << Cell(row, 2);
        if (e.leadsToPayload) {
            EXPECT_NE(Cell(row, 1).find(payloadText), std::string::npos) << Cell(row, 1);
        }
        if (e.background != kDefault) {
            EXPECT_EQ(RowBackground(list, row), e.background);
        }
    }
    // A five-byte jump reaches about 2 GB either way, which can fall short in a 64-bit address
    // space. Only that build has the relay site, and the cell must name both the relay and the
    // place it finally leads to.
    if (sizeof(void*) == 8) {
        const int relay = RowOf([&](const THook& h) { return h.Kind == hkPatch && h.Address == session_->Value("siteRelay"); });
        ASSERT_GE(relay, 0);
        EXPECT_NE(Cell(relay, 1).find(Format("relay 0x%x -> 0x%x", session_->Value("relay"), payload)), std::string::npos)
            << Cell(relay, 1);
    }

    SaveScreenshot(Form().Handle(), L"hooks-page-scanned");

    // Sorting by type: ascending, then descending.
    ClickHeader(list, 2);
    auto types = ColumnTexts(list, 2);
    // Neighbours are compared in pairs with the list's own comparison, and equal types may stand
    // side by side. The second click on the same header turns the order round.
    for (std::size_t row = 1; row < types.size(); ++row) EXPECT_LE(views::CompareUpperAscii(types[row - 1], types[row]), 0);
    ClickHeader(list, 2);
    types = ColumnTexts(list, 2);
    for (std::size_t row = 1; row < types.size(); ++row) EXPECT_GE(views::CompareUpperAscii(types[row - 1], types[row]), 0);

    // Copy: every selected row a line of its own.
    ui::SelectAllRows(list);
    Form().HooksPage().CopyClick();
    const std::string copied = ClipboardAnsiText();
    std::size_t lines = 0;
    // Each step skips the two characters just found. The last row ends with a line break too, so
    // three rows give three breaks and not two.
    for (std::size_t at = copied.find("\r\n"); at != std::string::npos; at = copied.find("\r\n", at + 2)) ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(ListRowCount(list)));
}

// Finds the class whose vtable was changed, selects it as a click would, and checks the labels and
// the slot list that the selection fills in.
TEST_F(HooksPageTest, TheClassBrowserShowsTheHookedVtableSlotBySlot) {
    ScanTarget();
    const auto& c = Form().ClassesPage().Controls();
    EXPECT_EQ(Text(c.lbOwnerMod), "<>");
    // The class instance whose vtable has the redirected slot.
    int hooked = -1;
    // The outer condition ends the search at the first row with a modified method. The row's data
    // is the address of its TVtable, so no second lookup by name is needed.
    for (int row = 0; row < ListRowCount(c.lvClasses) && hooked < 0; ++row) {
        const auto* vtable = reinterpret_cast<const TVtable*>(ui::RowData(c.lvClasses, row));
        for (const TVirtualMethod& method : vtable->Methods)
            if (method.Modified) hooked = row;
    }
    ASSERT_GE(hooked, 0);
    const auto& vtable = *reinterpret_cast<const TVtable*>(ui::RowData(c.lvClasses, hooked));
    SelectOnly(c.lvClasses, {hooked});
    EXPECT_EQ(Text(c.lbOwnerMod), views::VtableLabelTexts(vtable).ownerModule);
    EXPECT_EQ(Text(c.lbSize), views::VtableLabelTexts(vtable).size);
    // There is one row per slot in slot order, which is why the slot number serves as the row
    // number below.
    ASSERT_EQ(ListRowCount(c.lvVirtualMethods), static_cast<int>(vtable.Methods.size()));
    SelectPage(Controls().pgMain, ui::kPageClasses);
    for (std::size_t slot = 0; slot < vtable.Methods.size(); ++slot) {
        const int row = static_cast<int>(slot);
        const auto texts = views::MethodRowTexts(vtable, slot);
        for (int column = 0; column < 3; ++column)
            EXPECT_EQ(ListItemText(c.lvVirtualMethods, row, column), texts[static_cast<std::size_t>(column)]);
        if (vtable.Methods[slot].Modified) {
            EXPECT_EQ(texts[2], "Modified");
            EXPECT_NE(texts[1].find(Format("%x", session_->Value("payload"))), std::string::npos) << texts[1];
            EXPECT_EQ(RowBackground(c.lvVirtualMethods, row), RGB(255, 255, 0));
        }
    }
    SaveScreenshot(Form().Handle(), L"class-browser");
}

// Follows a patch, an import and a module in turn into the disassembler page, and checks each time
// that the instruction list and the hex view show the same place.
TEST_F(HooksPageTest, AFindingFollowedIntoTheDisassemblerShowsItsBytesAndWhereItLeads) {
    ScanTarget();
    const int detourRow =
        RowOf([&](const THook& h) { return h.Kind == hkPatch && h.Address == session_->Value("siteDetour"); });
    ASSERT_GE(detourRow, 0);
    const THook& detour = *Form().HooksPage().HookOfRow(detourRow);
    SelectOnly(Hooks().lvHooks, {detourRow});
    Form().FollowFinding(detour);
    EXPECT_EQ(SendMessageW(Controls().pgMain, TCM_GETCURSEL, 0, 0), ui::kPageDisassembler);

    auto& page = Form().DisasmPage();
    const HWND list = page.Controls().lvDisasm;
    ASSERT_GT(ListRowCount(list), 2);
    // The hooked instruction first: the detour's jump, red.
    EXPECT_EQ(ListItemText(list, 0, 1).rfind("E9 ", 0), 0u) << ListItemText(list, 0, 1);
    EXPECT_EQ(ListItemText(list, 0, 2).rfind("jmp", 0), 0u) << ListItemText(list, 0, 2);
    ASSERT_NE(page.RowOf(0), nullptr);
    EXPECT_EQ(page.RowOf(0)->Style, 3);
    // Below the hooked code, where the hook leads.
    bool destination = false;
    for (int row = 0; row < ListRowCount(list); ++row)
        destination = destination || ListItemText(list, row, 2).rfind("=> ", 0) == 0;
    EXPECT_TRUE(destination);

    // The hex view holds the module's bytes from the finding on, the hooked
    // ones selected, and marks exactly those that differ from the clean image.
    const ui::THexView& hex = page.HexView();
    const TModule& module = *detour.Module;
    EXPECT_EQ(hex.FirstAddress(), module.Base + detour.Rva);
    EXPECT_EQ(hex.SelectionStart(), 0u);
    // The end of a selection is one past its last byte: a five-byte patch is selected from 0 to 5.
    EXPECT_EQ(hex.SelectionEnd(), detour.Size);
    // Both images are cut at the same RVA, so equal indexes in the two spans mean the same address
    // of the module.
    const auto copy = module.MemCopy->Bytes().subspan(static_cast<std::size_t>(detour.Rva));
    const auto clean = module.CleanImage->Bytes().subspan(static_cast<std::size_t>(detour.Rva));
    // The view takes at most 4096 bytes and stops at the end of the module: with 1000 bytes left
    // it holds 1000.
    ASSERT_EQ(hex.Bytes().size(), std::min<std::size_t>(4096, copy.size()));
    std::size_t differing = 0;
    for (std::size_t i = 0; i < hex.Bytes().size(); ++i) {
        EXPECT_EQ(hex.Differs(i), copy[i] != clean[i]) << i;
        differing += hex.Differs(i) ? 1 : 0;
    }
    // Without this, the loop above would also pass if the copy and the clean image were equal and
    // nothing was marked.
    EXPECT_GE(differing, 1u);

    // Two selected rows mark their bytes; Copy Line(s) gives the rows' text.
    SelectOnly(list, {1, 2});
    // The two rows follow each other without a gap, so one selection covers both. If row 1 starts
    // at offset 5 and the rows are 2 and 3 bytes long, it runs from 5 to 10.
    EXPECT_EQ(hex.SelectionStart(), page.RowOf(1)->Offset);
    EXPECT_EQ(hex.SelectionEnd(), page.RowOf(1)->Offset + page.RowOf(1)->Length + page.RowOf(2)->Length);
    page.CopyLines1Click();
    std::vector<std::vector<std::string>> rows;
    for (const int row : {1, 2}) rows.push_back({ListItemText(list, row, 0), ListItemText(list, row, 1), ListItemText(list, row, 2)});
    // The expected text is built from the cells as shown, so the clipboard must hold what the user
    // sees in the two rows.
    EXPECT_EQ(ClipboardAnsiText(), BuildCopyLines(CopyList::Disassembly, rows));
    SelectOnly(list, {});
    SaveScreenshot(Form().Handle(), L"disassembler-page");

    // An import finding shows the slot it redirected, and the code it leads to now.
    const int importRow =
        RowOf([&](const THook& h) { return h.Kind == hkIAT && h.RestoreAddress == session_->Value("iatSlot"); });
    ASSERT_GE(importRow, 0);
    Form().FollowFinding(*Form().HooksPage().HookOfRow(importRow));
    EXPECT_EQ(hex.FirstAddress(), session_->Value("iatSlot"));
    // The finding covers one pointer: 8 bytes in the 64-bit build, 4 in the other.
    EXPECT_EQ(hex.SelectionEnd(), sizeof(void*));
    EXPECT_TRUE(hex.Differs(0));

    // "Follow in Dump" on a module shows its first bytes.
    SelectPage(Controls().pgMain, ui::kPageModules);
    const int fixtureRow = ModuleRow(session_->Value("fixture"));
    ASSERT_GE(fixtureRow, 0);
    SelectOnly(Page().lvModules, {fixtureRow});
    Form().ModulesPage().FollowinDump1Click();
    EXPECT_EQ(hex.FirstAddress(), session_->Value("fixture"));
    EXPECT_EQ(hex.Bytes().size(), 4096u);
    // A module in memory begins with its DOS header, whose signature is "MZ".
    EXPECT_EQ(hex.Bytes()[0], 'M');
    EXPECT_EQ(ListItemText(list, 0, 0), Format(AddressFormat("scan_fixture.dll [0x%.8x]", sizeof(void*) == 8),
                                                session_->Value("fixture")));
}

// Uses the target whose threads sleep. It checks their rows, follows one of them to its code, then
// scans again with the thread check switched off.
TEST_F(HooksPageTest, SleepingThreadsAreRowsWithTheirCallStacksAndTheirCode) {
    session_ = &ScanTargetSession::Get(L"threads");
    ASSERT_TRUE(session_->Ready());
    SendMessageW(Page().btnRefresh, BM_CLICK, 0, 0);  // it started after the window
    ASSERT_GE(ProcessRow(session_->Pid()), 0);
    EXPECT_EQ(SendMessageW(Hooks().cbThreads, BM_GETCHECK, 0, 0), BST_CHECKED);
    ScanTarget();
    const auto isThread = [](const THook& h) { return h.Kind == hkThread; };
    int threadRows = 0;
    for (int row = 0; row < ListRowCount(Hooks().lvHooks); ++row) {
        const THook& hook = *Form().HooksPage().HookOfRow(row);
        if (!isThread(hook)) continue;
        ++threadRows;
        const auto texts = views::HookRowTexts(hook, *Form().LastScanned());
        for (int column = 0; column < views::kHookColumnCount; ++column)
            EXPECT_EQ(Cell(row, column), texts[static_cast<std::size_t>(column)]);
        // For a thread finding, Size is the number shown in the brackets, whereas for the detour
        // it is the length of the patch in bytes.
        EXPECT_NE(Cell(row, 0).find(Format("->THREAD[%d]", hook.Size)), std::string::npos) << Cell(row, 0);
        EXPECT_EQ(Cell(row, 2).rfind("Thread - ", 0), 0u) << Cell(row, 2);
        EXPECT_NE(Cell(row, 4).find("->SleepEx+0x"), std::string::npos) << Cell(row, 4);
    }
    // The count is exact, so a thread reported without cause fails the test as much as a missing
    // one.
    EXPECT_EQ(threadRows, 4);
    SaveScreenshot(Form().Handle(), L"hooks-page-threads");

    // The thread whose code was made non-executable while it sleeps: its code where it will return.
    const std::uint64_t hidden = session_->Value("returnC");
    const int row = RowOf([&](const THook& h) { return h.Kind == hkThread && h.Address == hidden; });
    ASSERT_GE(row, 0);
    EXPECT_EQ(Cell(row, 2), "Thread - Return into non-executable memory");
    SelectOnly(Hooks().lvHooks, {row});
    Form().FollowFinding(*Form().HooksPage().HookOfRow(row));
    EXPECT_EQ(SendMessageW(Controls().pgMain, TCM_GETCURSEL, 0, 0), ui::kPageDisassembler);
    const HWND list = Form().DisasmPage().Controls().lvDisasm;
    ASSERT_GT(ListRowCount(list), 0);
    EXPECT_EQ(Form().DisasmPage().HexView().FirstAddress(), hidden);
    // EB is the short jump and F1 is -15, counted from the end of the two-byte instruction. The
    // jump therefore lands 13 bytes before its own start.
    EXPECT_EQ(ListItemText(list, 0, 1).rfind("EB F1", 0), 0u);  // its loop back to the call of SleepEx
    SaveScreenshot(Form().Handle(), L"disassembler-thread");

    // Unchecked, the box keeps the next scan away from the threads.
    SendMessageW(Hooks().cbThreads, BM_SETCHECK, BST_UNCHECKED, 0);
    SendMessageW(Page().btnScanProcess, BM_CLICK, 0, 0);
    EXPECT_LT(RowOf(isThread), 0);
    // Puts back the checked state that this test expects at its start.
    SendMessageW(Hooks().cbThreads, BM_SETCHECK, BST_CHECKED, 0);
}

// Undoes every row at once, then checks the result twice: in the rows that remain, and in a fresh
// scan of the target.
TEST_F(HooksPageTest, UnhookingLeavesOnlyTheRefusedRowsAndARescanAgrees) {
    ScanTarget();
    const HWND list = Hooks().lvHooks;
    ASSERT_GT(ListRowCount(list), 0);
    ui::SelectAllRows(list);
    Form().HooksPage().Unhook2Click();
    // These kinds stay listed after an undo: page guards, vtable pointers, and pointer findings of
    // any level but 3. A finding of another kind that is still there afterwards means that its
    // undo failed.
    const auto refused = [](const THook& h) { return h.Kind == hkPageGuard || (h.Kind == hkPointer && h.Level != 3) || h.Kind == hkVTable; };
    ASSERT_GT(ListRowCount(list), 0);
    for (int row = 0; row < ListRowCount(list); ++row) {
        const THook* hook = Form().HooksPage().HookOfRow(row);
        ASSERT_NE(hook, nullptr);
        EXPECT_TRUE(refused(*hook)) << Cell(row, 2);
        // The refused rows keep their selection, so the user can see which of the chosen ones were
        // not undone.
        EXPECT_NE(SendMessageW(list, LVM_GETITEMSTATE, static_cast<WPARAM>(row), LVIS_SELECTED), 0);
    }
    // Rows that were only taken off the list, without a write to the target, would come back in
    // this second scan.
    SendMessageW(Page().btnScanProcess, BM_CLICK, 0, 0);
    ASSERT_GT(ListRowCount(list), 0);
    for (int row = 0; row < ListRowCount(list); ++row) EXPECT_TRUE(refused(*Form().HooksPage().HookOfRow(row))) << Cell(row, 2);
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeProcess(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, session_->Pid()), &exitCode));
    // A wrongly restored instruction or pointer could crash the target, so it must still be
    // running after all the writes.
    EXPECT_EQ(exitCode, STILL_ACTIVE);
}

// Goes through the question twice, first with No and then with Yes, and looks at the target's
// memory after each answer.
TEST_F(HooksPageTest, NullingARegionAsksFirst) {
    ListTarget();
    const HWND list = Page().lvModules;
    const std::uint64_t region = session_->Value("exec1");
    const int row = ModuleRow(region);
    ASSERT_GE(row, 0);
    HANDLE target = OpenProcess(PROCESS_VM_READ, FALSE, session_->Pid());
    // Reads the region straight from the target at each call, so the comparison does not rest on
    // what the window believes it wrote.
    const auto firstBytes = [&] {
        std::uint8_t bytes[16] = {};
        SIZE_T read = 0;
        ReadProcessMemory(target, reinterpret_cast<void*>(region), bytes, sizeof bytes, &read);
        return std::vector<std::uint8_t>(bytes, bytes + sizeof bytes);
    };
    const auto before = firstBytes();
    // The region has to hold something other than zeros at first, or the last comparison would
    // pass with nothing nulled.
    ASSERT_NE(before, std::vector<std::uint8_t>(16, 0));

    SelectOnly(list, {row});
    // The answers are set up before the click because a message box is modal: S3Click does not
    // return until it has been answered.
    AnswerMessageBoxes({IDNO});
    Form().ModulesPage().S3Click();
    EXPECT_EQ(firstBytes(), before);

    AnswerMessageBoxes({IDYES, IDOK});  // the question, then the notice
    Form().ModulesPage().S3Click();
    EXPECT_EQ(firstBytes(), std::vector<std::uint8_t>(16, 0));
    EXPECT_EQ(StatusText(Controls().sbar),
              Format("\"%s\" has been successfully nulled!", Form().ModulesPage().ModuleOfRow(row)->Name));
    CloseHandle(target);
}

// The process dies between being selected and being scanned, so the window still shows a row for
// something that can no longer be opened.
TEST_F(HooksPageTest, ATargetThatIsGoneEndsTheScanWithAnErrorAndANewProcessList) {
    auto child = ChildProcess::Start(L"memory_target.exe");
    ASSERT_TRUE(child.has_value());
    // The first line of output shows that the child is up, so the refresh that follows can list
    // it.
    ASSERT_TRUE(child->ReadLine(kStartTimeout).has_value());
    Form().ModulesPage().btnRefreshClick();
    const int row = ProcessRow(child->Id());
    ASSERT_GE(row, 0);
    SelectProcess(row);
    TerminateProcess(child->Handle(), 0);
    // TerminateProcess only starts the end of a process and returns at once. Without this wait the
    // scan might still find it alive. The handle the child object holds also keeps Windows from
    // giving its id to another process, so the id is still good for the checks below.
    ASSERT_TRUE(child->WaitForExit(std::chrono::seconds(30)).has_value());

    SendMessageW(Page().btnScanProcess, BM_CLICK, 0, 0);
    EXPECT_EQ(StatusText(Controls().sbar), Format("Error opening [%d] %s...", child->Id(), "memory_target.exe"));
    // The failed scan has refreshed the process list by itself, as the test does not press Refresh
    // again.
    EXPECT_EQ(ProcessRow(child->Id()), -1);
    EXPECT_EQ(ListRowCount(Hooks().lvHooks), 0);
    EXPECT_EQ(Form().LastScanned(), nullptr);
    // The busy mark has to be cleared on the error path too, not only after a scan that ran to its
    // end.
    EXPECT_FALSE(ui::Busy);
}

// Runs when WM_TIMER is dispatched, which during a scan means from the scan's own message loop. It
// removes the timer first so that Esc is pressed once, and posts the key so that it arrives
// through the queue like a real one.
void CALLBACK PressEscape(HWND window, UINT, UINT_PTR timer, DWORD) {
    KillTimer(window, timer);
    PostMessageW(window, WM_KEYDOWN, VK_ESCAPE, 0);
}

TEST_F(HooksPageTest, EscStopsAScanAndSaysSo) {
    ListTarget();
    // The timer has to be set before the click, since the click does not return until the scan is
    // over. Windows raises the 1 ms to its minimum of 10 ms, so the key comes early in the scan.
    SetTimer(Form().Handle(), 0x77, 1, PressEscape);
    SendMessageW(Page().btnScanProcess, BM_CLICK, 0, 0);
    EXPECT_FALSE(ui::Busy);
    const std::string status = StatusText(Controls().sbar);
    EXPECT_EQ(status.rfind("Stopped. ", 0), 0u) << status;
    // A stopped scan leaves the target running, none of its threads suspended.
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeProcess(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, session_->Pid()), &exitCode));
    EXPECT_EQ(exitCode, STILL_ACTIVE);
    ASSERT_TRUE(session_->Ready());
}

// A scan that could not look everywhere says so on its status line and lists
// the gaps on the log page; the module loaded from a folder no ANSI code page
// spells is listed and scanned with its own name.
TEST_F(HooksPageTest, AnIncompleteScanSaysSoAndTheLogListsWhatWasNotCompared) {
    session_ = &ScanTargetSession::Get(L"hidden");
    ASSERT_TRUE(session_->Ready());
    SendMessageW(Page().btnRefresh, BM_CLICK, 0, 0);  // it started after the window
    ListTarget();
    const int copyRow = ModuleRow(session_->Value("unicodeCopy"));
    ASSERT_GE(copyRow, 0);
    // D0 B6 is the UTF-8 form of U+0436. A name that had passed through an ANSI code page without
    // that letter would show a substitute here.
    EXPECT_EQ(ListItemText(Page().lvModules, copyRow), "fixture-\xD0\xB6.dll");
    SaveScreenshot(Form().Handle(), L"modules-page-unicode");

    // An empty log ensures that the gap line found below was written by this scan.
    ClearLog();
    SendMessageW(Page().btnScanProcess, BM_CLICK, 0, 0);
    const int rows = ListRowCount(Hooks().lvHooks);
    EXPECT_EQ(StatusText(Controls().sbar),
              Format("Done. %d Hooks found. Incomplete: 1 part was not compared (see the Log page).", rows));
    // Protection applies to whole pages, so the finding carries the start of the page. Clearing
    // the low 12 bits turns a site at 0x10003A40 into 0x10003000.
    const std::uint64_t guardedPage = session_->Value("guardedSite") & ~std::uint64_t{0xFFF};
    // The guarded page appears twice, as a finding here and as a gap in the log, because its
    // protection was seen but its bytes were not compared.
    EXPECT_GE(RowOf([&](const THook& h) { return h.Kind == hkCodeProtection && h.Address == guardedPage; }), 0);
    EXPECT_GE(RowOf([&](const THook& h) { return h.Kind == hkPatch && h.Address == session_->Value("unicodeSite"); }), 0);
    const auto lines = RichEditLines(Controls().reReport);
    const TModule* fixture = Form().LastScanned()->Modules.FindByFileName("scan_fixture.dll");
    ASSERT_NE(fixture, nullptr);
    // The log names the page by its distance from the module's base: a page at 0x10003000 in a
    // module at 0x10000000 is written as +0x3000.
    const std::string gap = Format("Not compared: scan_fixture.dll+0x%x [0x1000 bytes]: guarded page (PAGE_GUARD)",
                                   guardedPage - fixture->Base);
    // The text is searched for inside each line, so a log line may carry more before or after it.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(gap) != std::string::npos; }))
        << gap;
    SaveScreenshot(Form().Handle(), L"hooks-page-incomplete");
}

}  // namespace
}  // namespace corvalent::testing
