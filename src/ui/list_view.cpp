/*
 * Wraps the messages of a Windows list view for adding, reading, selecting, copying, painting and
 * sorting rows. The list holds the rows and their selection, and nothing is cached here between
 * calls. A copy runs from SelectedRows through ItemText to PutTextOnClipboard, which offers the
 * text in two formats during one opening of the clipboard. Sorting goes by the LPARAM that
 * InsertRow stored with each row, not by the shown texts.
 */
#include "ui/list_view.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "ui/wide_text.h"

namespace corvalent::ui {
namespace {

// Memory the clipboard takes over once SetClipboardData succeeds.
class ClipboardMemory {
public:
    // SetClipboardData requires movable memory, so the handle is not a pointer and Fill has to
    // lock it before writing.
    explicit ClipboardMemory(std::size_t bytes) : memory_(GlobalAlloc(GMEM_MOVEABLE, bytes)) {}
    ClipboardMemory(const ClipboardMemory&) = delete;
    ClipboardMemory& operator=(const ClipboardMemory&) = delete;
    ~ClipboardMemory() {
        if (memory_ != nullptr) GlobalFree(memory_);
    }
    bool Fill(const void* data, std::size_t bytes) {
        if (memory_ == nullptr) return false;
        void* target = GlobalLock(memory_);
        if (target == nullptr) return false;
        std::memcpy(target, data, bytes);
        GlobalUnlock(memory_);
        return true;
    }
    // Ownership changes on success: the system then owns the memory, and clearing memory_ keeps
    // the destructor from freeing it. After a failure the block is still ours and the destructor
    // frees it.
    bool HandTo(UINT format) {
        if (memory_ == nullptr || SetClipboardData(format, memory_) == nullptr) return false;
        memory_ = nullptr;
        return true;
    }

private:
    HGLOBAL memory_;
};

// The clipboard must be open and emptied before this runs. The size includes the terminating null
// that both text formats need, so L"abc" takes (3 + 1) * 2 = 8 bytes. A string_view need not end
// in a null, hence the copy into a string before filling.
template <typename Char>
bool PlaceText(UINT format, std::basic_string_view<Char> text) {
    const std::size_t bytes = (text.size() + 1) * sizeof(Char);
    ClipboardMemory memory(bytes);
    std::basic_string<Char> terminated(text);
    return memory.Fill(terminated.c_str(), bytes) && memory.HandTo(format);
}

// Keeps the clipboard open for the length of a scope. The destructor closes it only if this object
// opened it, so a failed attempt does not touch another program's use.
class OpenClipboardScope {
public:
    explicit OpenClipboardScope(HWND owner) : open_(OpenClipboard(owner) != FALSE) {}
    OpenClipboardScope(const OpenClipboardScope&) = delete;
    OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
    ~OpenClipboardScope() {
        if (open_) CloseClipboard();
    }
    bool IsOpen() const { return open_; }

private:
    bool open_;
};

using RowRanks = std::unordered_map<LPARAM, std::size_t>;

// Called by the list during LVM_SORTITEMS with the data of two rows. Both must be keys of the map,
// which SortRows ensures by building it from the list's rows just before.
int CALLBACK CompareRanks(LPARAM a, LPARAM b, LPARAM context) {
    const auto& ranks = *reinterpret_cast<const RowRanks*>(context);
    const std::size_t ra = ranks.at(a);
    const std::size_t rb = ranks.at(b);
    return ra < rb ? -1 : (ra > rb ? 1 : 0);
}

}  // namespace

int InsertRow(HWND list, int row, std::span<const std::string> texts, LPARAM data) {
    std::wstring caption = texts.empty() ? std::wstring() : Widen(texts.front());
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = row;
    // pszText is not const, so it needs the string's writable buffer; the string must outlive the
    // SendMessageW call.
    item.pszText = caption.data();
    item.lParam = data;
    const int inserted = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (inserted < 0) return -1;
    // Column 0 was set with the insertion. The others go to the index the list returned, because a
    // list that sorts itself may not put the row where it was asked to.
    for (std::size_t column = 1; column < texts.size(); ++column) {
        std::wstring text = Widen(texts[column]);
        LVITEMW sub{};
        sub.iSubItem = static_cast<int>(column);
        sub.pszText = text.data();
        SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(inserted), reinterpret_cast<LPARAM>(&sub));
    }
    return inserted;
}

int FirstSelectedRow(HWND list) {
    return static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

std::vector<int> SelectedRows(HWND list) {
    std::vector<int> rows;
    // Starting from -1 makes the search begin before the first row, and each hit becomes the next
    // start, which the search leaves out. With rows 2 and 5 selected, row runs -1, 2, 5 and then
    // -1, which ends the loop.
    int row = -1;
    while ((row = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(row), LVNI_SELECTED))) >= 0)
        rows.push_back(row);
    return rows;
}

int SelectedCount(HWND list) { return static_cast<int>(SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0)); }

// Answers 0 when the row cannot be read, which a caller cannot tell from stored data of 0.
LPARAM RowData(HWND list, int row) {
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = row;
    if (!SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return 0;
    return item.lParam;
}

std::wstring ItemText(HWND list, int row, int column) {
    std::wstring text(1024, L'\0');
    for (;;) {
        LVITEMW item{};
        item.iSubItem = column;
        item.pszText = text.data();
        item.cchTextMax = static_cast<int>(text.size());
        const auto length = static_cast<std::size_t>(
            SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item)));
        // The returned length leaves out the null, so a full buffer gives size - 1 and may mean a
        // cut text. 1023 characters in the first buffer of 1024 therefore cause another round with
        // 4096. The growth stops at 1 << 20 characters, and longer text is returned cut there.
        if (length + 1 < text.size() || text.size() >= 1 << 20) {
            text.resize(std::min(length, text.size()));
            return text;
        }
        text.resize(text.size() * 4);
    }
}

void SelectAllRows(HWND list) {
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED;
    state.state = LVIS_SELECTED;
    // An item index of -1 applies the state to every row in one message.
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&state));
}

bool BecameSelected(const NMLISTVIEW& change) {
    // An index of -1 reports a change to all rows at once, so there is no single row to name and
    // the answer is false.
    if ((change.uChanged & LVIF_STATE) == 0 || change.iItem < 0) return false;
    return (change.uNewState & LVIS_SELECTED) != 0 && (change.uOldState & LVIS_SELECTED) == 0;
}

void UnselectRow(HWND list, int row) {
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = 0;
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&state));
}

bool PutTextOnClipboard(HWND owner, std::string_view ansi) {
    const OpenClipboardScope clipboard(owner);
    if (!clipboard.IsOpen() || !EmptyClipboard()) return false;
    // Both placements are tried before the results are combined, so a failure of the ANSI text
    // does not keep the Unicode text off the clipboard.
    const bool ansiPlaced = PlaceText<char>(CF_TEXT, ansi);
    const std::wstring wide = Widen(ansi);
    const bool widePlaced = PlaceText<wchar_t>(CF_UNICODETEXT, wide);
    return ansiPlaced && widePlaced;
}

bool CopySelectedRows(HWND owner, HWND list, CopyList format, int columns) {
    const std::vector<int> selected = SelectedRows(list);
    if (selected.empty()) return false;
    std::vector<std::vector<std::string>> rows;
    rows.reserve(selected.size());
    for (const int row : selected) {
        std::vector<std::string> texts;
        for (int column = 0; column < columns; ++column) texts.push_back(Narrow(ItemText(list, row, column)));
        rows.push_back(std::move(texts));
    }
    PutTextOnClipboard(owner, BuildCopyLines(format, rows));
    MessageBeep(MB_ICONASTERISK);
    return true;
}

// The list first asks about the whole control, and CDRF_NOTIFYITEMDRAW requests a further call per
// row. Colours are changed in `draw`, which the list reads after the return, while a font is
// selected into the device context and must be announced with CDRF_NEWFONT.
LRESULT PaintRows(NMLVCUSTOMDRAW& draw, const std::function<views::RowPaint(const NMCUSTOMDRAW&)>& paintOf,
                  HFONT boldFont) {
    if (draw.nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
    if (draw.nmcd.dwDrawStage != CDDS_ITEMPREPAINT) return CDRF_DODEFAULT;
    const views::RowPaint paint = paintOf(draw.nmcd);
    if (paint.text) draw.clrText = *paint.text;
    if (paint.background) draw.clrTextBk = *paint.background;
    if (paint.bold && boldFont != nullptr) {
        SelectObject(draw.nmcd.hdc, boldFont);
        return CDRF_NEWFONT;
    }
    return CDRF_DODEFAULT;
}

void SortRows(HWND list, const std::function<int(LPARAM, LPARAM)>& compare) {
    // The list's own sort is not stable: sort the data here, then let the
    // list order its rows by each one's rank.
    const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    std::vector<LPARAM> order;
    order.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int row = 0; row < count; ++row) order.push_back(RowData(list, row));
    std::stable_sort(order.begin(), order.end(), [&](LPARAM a, LPARAM b) { return compare(a, b) < 0; });
    RowRanks ranks;
    // emplace keeps the first entry, so rows that share the same data share the lowest rank and
    // compare as equal.
    for (std::size_t rank = 0; rank < order.size(); ++rank) ranks.emplace(order[rank], rank);
    SendMessageW(list, LVM_SORTITEMS, reinterpret_cast<WPARAM>(&ranks), reinterpret_cast<LPARAM>(&CompareRanks));
}

POINT ContextMenuPoint(HWND list, LPARAM position) {
    // The casts to short keep the sign, since screen coordinates are negative on a monitor left of
    // or above the primary one.
    POINT at{static_cast<short>(LOWORD(position)), static_cast<short>(HIWORD(position))};
    if (position != -1) return at;
    // From the keyboard: beside the focused row, or the list's corner.
    const int focused = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
    // LVM_GETITEMRECT reads the wanted kind of rectangle from the left field before it overwrites
    // the structure with client coordinates.
    RECT row{LVIR_BOUNDS, 0, 0, 0};
    if (focused >= 0 && SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(focused), reinterpret_cast<LPARAM>(&row)))
        at = {row.left + 16, row.bottom};
    else
        at = {0, 0};
    ClientToScreen(list, &at);
    return at;
}

// TPM_RETURNCMD makes the call wait for the choice and return its command id, rather than sending
// the owner a WM_COMMAND.
UINT TrackContextMenu(HWND owner, HMENU menu, POINT at, bool upwards) {
    const UINT alignment = upwards ? TPM_BOTTOMALIGN : TPM_TOPALIGN;
    return static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_LEFTALIGN | alignment, at.x, at.y, 0, owner, nullptr));
}

void EnableMenuEntry(HMENU menu, UINT command, bool enabled) {
    EnableMenuItem(menu, command, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
}

ListKey ReadListKey(const NMLVKEYDOWN& key) {
    // The high bit of GetKeyState says the key is down; the low bit is the toggle state and must
    // be masked out.
    const bool control = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
    if (control && key.wVKey == 'C') return ListKey::Copy;
    if (control && key.wVKey == 'A') return ListKey::SelectAll;
    if (key.wVKey == VK_F5) return ListKey::Refresh;
    return ListKey::None;
}

}  // namespace corvalent::ui
