#pragma once
// "Dump to file..." of the modules and the hooks lists: the entry is read,
// a save dialog names its dump (offering the tool's own name in the folder
// chosen last), the engine writes it with the clean image and the tags
// beside it, and the log and the status bar say what was written.

#include <windows.h>

#include "discovery/environment.h"
#include "discovery/process.h"

namespace corvalent::ui {

// Nothing is written when the dialog is cancelled; a failure shows in an error box.
void DumpEntryToFile(HWND owner, Environment& environment, const TProcess& process, const TModule& entry);

}  // namespace corvalent::ui
