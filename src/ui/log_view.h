#pragma once
// The window side of the activity log: lines go to the rich-text view of the
// "Log" page, the status text to the status bar. Calls may come from any
// thread (under the log's own lock); the changes reach the window thread
// through the queue, in call order.

#include <windows.h>

#include <string>

#include "core/log.h"
#include "ui/ui_queue.h"

namespace corvalent::ui {

class LogView final : public LogSink {
public:
    LogView(UiQueue& queue, HWND richEdit, HWND statusBar);

    void AppendLine(const LogLine& line) override;
    void SetStatusText(const std::string& text) override;
    void ClearLog() override;

private:
    void Append(const LogLine& line);

    UiQueue& queue_;
    HWND richEdit_;
    HWND statusBar_;
};

// Window thread: the status bar's one panel.
void ShowStatusText(HWND statusBar, const std::wstring& text);

}  // namespace corvalent::ui
