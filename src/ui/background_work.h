#pragma once
// Runs a piece of work on a thread of its own under the busy state, while the
// window thread waits for it and keeps dispatching window messages. The work
// never touches a window: its log lines, status texts, progress and row
// changes go through the main window's queue, and all of them have been
// applied when RunBusy returns.

#include <windows.h>

#include <functional>

#include "ui/ui_queue.h"

namespace corvalent::ui {

// Window thread only. `priority` is a THREAD_PRIORITY_* value. Returns false
// when the thread could not be started or the work was aborted.
bool RunBusy(UiQueue& queue, std::function<void()> work, int priority = THREAD_PRIORITY_NORMAL);

}  // namespace corvalent::ui
