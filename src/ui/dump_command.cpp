#include "ui/dump_command.h"

#include <commdlg.h>

#include <optional>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "engine/entry_dump.h"
#include "ui/wide_text.h"
#include "views/finding_names.h"

namespace corvalent::ui {
namespace {

constexpr DWORD kPathChars = 32768;

// The folder of the last dump, offered again for the next one.
std::wstring& LastFolder() {
    static std::wstring folder;
    return folder;
}

struct ChosenPath {
    std::wstring folder;
    std::wstring fileName;
};

std::optional<ChosenPath> AskDumpPath(HWND owner, const std::string& suggestedName) {
    std::vector<wchar_t> path(kPathChars, L'\0');
    const std::wstring suggested = Widen(suggestedName);
    suggested.copy(path.data(), std::min<std::size_t>(suggested.size(), kPathChars - 1));
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = L"Dumps (*.dll;*.exe;*.bin)\0*.dll;*.exe;*.bin\0All files (*.*)\0*.*\0";
    dialog.lpstrFile = path.data();
    dialog.nMaxFile = kPathChars;
    dialog.lpstrInitialDir = LastFolder().empty() ? nullptr : LastFolder().c_str();
    dialog.lpstrTitle = L"Dump to file";
    // The dialog asks before a file is replaced; the program never changes its own folder.
    dialog.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
    if (!GetSaveFileNameW(&dialog)) return std::nullopt;
    const std::wstring chosen(path.data());
    const auto separator = chosen.find_last_of(L"\\/");
    if (separator == std::wstring::npos) return std::nullopt;
    return ChosenPath{chosen.substr(0, separator), chosen.substr(separator + 1)};
}

void ShowError(HWND owner, const std::string& text) {
    LogError(text);
    SetStatusText(text);
    MessageBoxW(owner, Widen(text).c_str(), L"[Corvalent] Error", MB_OK | MB_ICONSTOP);
}

}  // namespace

void DumpEntryToFile(HWND owner, Environment& environment, const TProcess& process, const TModule& entry) {
    TargetAccess& system = environment.system;
    DumpAllowance allowance(kDefaultDumpAllowance);
    std::string error;
    const auto dump = ReadEntryDump(entry, process, system, allowance, views::TagsOf(process, entry), error);
    if (!dump) {
        ShowError(owner, error);
        return;
    }
    const auto chosen = AskDumpPath(owner, dump->name);
    if (!chosen) return;
    LastFolder() = chosen->folder;
    const std::string folder = Narrow(chosen->folder);
    const std::string fileName = Narrow(chosen->fileName);
    // The dialog asked before the dump's own file was replaced; its clean
    // image and tags go with it.
    const bool replace = system.FileExists(folder + "\\" + fileName);
    const DumpOutcome outcome = WriteEntryDump(*dump, system, {folder, fileName, replace});
    for (const DumpedFile& file : outcome.files) LogSuccessFmt("Dumped %s: %s (0x%x bytes)", entry.Name, file.path, file.size);
    for (const std::string& note : outcome.notes) LogHint(Format("The dump of %s: %s", entry.Name, note));
    if (!outcome.error.empty()) {
        ShowError(owner, outcome.error);
        return;
    }
    SetStatusTextFmt("Dumped %s to %s", entry.Name, outcome.files.front().path);
}

}  // namespace corvalent::ui
