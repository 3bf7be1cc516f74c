/*
 * Keeps the icons for the process rows and builds those rows from the process records. A record's
 * IconIndex refers to an image in the list, and each row carries a pointer to its record, so
 * images, records and rows have to be renewed together.
 */
#include "ui/process_list_view.h"

#include <shellapi.h>

#include "core/format.h"
#include "ui/dpi.h"
#include "ui/wide_text.h"

namespace corvalent::ui {

// Starts with room for 16 images and grows by 16 at a time.
ProcessIcons::ProcessIcons(UINT dpi)
    : list_(ImageList_Create(SystemMetricForDpi(SM_CXSMICON, dpi), SystemMetricForDpi(SM_CYSMICON, dpi),
                             ILC_COLOR32 | ILC_MASK, 16, 16)) {}

void ProcessIcons::Reset(HICON programIcon) {
    if (!list_) return;
    ImageList_RemoveAll(list_.Get());
    ImageList_AddIcon(list_.Get(), programIcon);
}

std::optional<std::int32_t> ProcessIcons::AddFileIcon(const std::string& path) {
    if (!list_) return std::nullopt;
    SHFILEINFOW answer{};
    // The handle in the answer is only meaningful when the call succeeded.
    if (SHGetFileInfoW(Widen(path).c_str(), 0, &answer, sizeof(answer), SHGFI_ICON | SHGFI_SMALLICON) == 0)
        return std::nullopt;
    // The shell hands over an icon the caller must destroy. The image list stores its own copy, so
    // the icon can go when this function returns.
    const UniqueIcon icon(answer.hIcon);
    if (!icon) return std::nullopt;
    const int index = ImageList_AddIcon(list_.Get(), icon.Get());
    if (index < 0) return std::nullopt;
    return index;
}

void FillProcessRows(HWND list, const TProcList& processes) {
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    int row = 0;
    for (const auto& process : processes) {
        std::wstring caption = Widen(Format("[%d] %s", process->Pid, process->Name));
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_IMAGE;
        // Rows follow the record order, starting at 0.
        item.iItem = row++;
        item.pszText = caption.data();
        item.iImage = process->IconIndex;
        item.lParam = reinterpret_cast<LPARAM>(process.get());
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    }
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
}

std::optional<COLORREF> ProcessRowBackground(const TProcess* process) {
    // A row without a record keeps the default background.
    if (process != nullptr && !process->CanRead) return RGB(255, 0, 0);
    return std::nullopt;
}

}  // namespace corvalent::ui
