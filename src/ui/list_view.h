#pragma once
// What every list of the program does alike: reading its rows and selection,
// copying rows to the clipboard, sorting, painting rows in their colours,
// opening its context menu, and the keys users of Windows lists expect.

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "views/row_paint.h"

namespace corvalent::ui {

// Appends a row at `row` with the column texts (ANSI, left to right) and
// `data`; the index it got, or -1.
int InsertRow(HWND list, int row, std::span<const std::string> texts, LPARAM data);

// The first selected row in the list's order; -1 when none is.
int FirstSelectedRow(HWND list);
// The indexes of the selected rows, in the list's current order.
std::vector<int> SelectedRows(HWND list);
int SelectedCount(HWND list);
LPARAM RowData(HWND list, int row);
std::wstring ItemText(HWND list, int row, int column);
void SelectAllRows(HWND list);
// Whether an LVN_ITEMCHANGED notification says a row became selected.
bool BecameSelected(const NMLISTVIEW& change);
// Takes the selection and the focus mark from one row.
void UnselectRow(HWND list, int row);

// Puts the text on the clipboard as CF_TEXT and, converted, as CF_UNICODETEXT.
bool PutTextOnClipboard(HWND owner, std::string_view ansi);

// Copies the selected rows (their first `columns` texts) in the list's
// copy-lines format and sounds the information beep; nothing happens (and
// false) when no row is selected.
bool CopySelectedRows(HWND owner, HWND list, CopyList format, int columns);

// Answers NM_CUSTOMDRAW with each row's paint; `paintOf` gets the row
// (its data in lItemlParam, its index in dwItemSpec). `boldFont` serves
// rows painted bold.
LRESULT PaintRows(NMLVCUSTOMDRAW& draw, const std::function<views::RowPaint(const NMCUSTOMDRAW&)>& paintOf,
                  HFONT boldFont);

// Re-orders the rows once by their data; `compare` is negative when the
// first row goes first. Stable: equal rows keep their order.
void SortRows(HWND list, const std::function<int(LPARAM, LPARAM)>& compare);

// Where a context menu opens for WM_CONTEXTMENU's `position`: the mouse
// position, or for the keyboard's request (-1, -1) beside the focused row.
POINT ContextMenuPoint(HWND list, LPARAM position);
// Shows the menu and answers the chosen command (0: none). `upwards` opens
// it above the point.
UINT TrackContextMenu(HWND owner, HMENU menu, POINT at, bool upwards = false);
void EnableMenuEntry(HMENU menu, UINT command, bool enabled);

// The list keys that do the same in every list.
enum class ListKey { None, Copy, SelectAll, Refresh };
ListKey ReadListKey(const NMLVKEYDOWN& key);

}  // namespace corvalent::ui
