#pragma once
// The process list of the "Modules" page: the image list `icoList` with the
// program's icon first and the process icons after it, the rows
// "[pid] name", and their colours.

#include <windows.h>
#include <commctrl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "discovery/process.h"
#include "ui/win_handles.h"

namespace corvalent::ui {

class ProcessIcons final : public IconSink {
public:
    explicit ProcessIcons(UINT dpi);
    HIMAGELIST Get() const { return list_.Get(); }
    // Empties the list and adds the program's icon as its first image (index 0).
    void Reset(HICON programIcon);
    // The shell's small icon of the file, added to the list.
    std::optional<std::int32_t> AddFileIcon(const std::string& path) override;

private:
    UniqueImageList list_;
};

// Replaces the rows of `list` with one row per record, in list order.
void FillProcessRows(HWND list, const TProcList& processes);

// The background of a process row: red when the process cannot be read.
std::optional<COLORREF> ProcessRowBackground(const TProcess* process);


}  // namespace corvalent::ui
