/*
 * Locates, reads and replaces the settings file, leaving the meaning of its text to the functions
 * on settings text. Load lays the file's values over the option globals. Save reads the file
 * again, merges the globals into that text and swaps the result in through a temporary file, so
 * unrelated lines survive.
 */
#include "ui/settings_store.h"

#include <windows.h>

#include <limits>

#include "target/win32/unique_handle.h"
#include "ui/settings_file.h"

namespace corvalent::ui {
namespace {

constexpr DWORD kLargestSettingsFile = 1 << 20;

std::wstring TemporaryPathBeside(const std::wstring& path) {
    // The same directory keeps the later move within one volume, and the process id keeps two
    // running instances from sharing a temporary file.
    return path + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
}

bool WriteWholeFile(const std::wstring& path, std::string_view text) {
    if (text.size() > std::numeric_limits<DWORD>::max()) return false;
    const win32::UniqueFileHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD written = 0;
    const auto length = static_cast<DWORD>(text.size());
    if (length > 0 && (!WriteFile(file.Get(), text.data(), length, &written, nullptr) || written != length)) return false;
    // Flushed before the caller renames the file, so that the settings name does not come to stand
    // for data not yet written out.
    return FlushFileBuffers(file.Get()) != FALSE;
}

}  // namespace

std::wstring SettingsPathFor(std::wstring_view programPath) {
    const std::size_t nameStart = programPath.find_last_of(L"\\/");
    const std::size_t dot = programPath.find_last_of(L'.');
    // A dot counts only after the last separator: "my.dir\tool" becomes "my.dir\tool.ini", and
    // "tool.exe" becomes "tool.ini".
    const bool hasExtension = dot != std::wstring_view::npos && (nameStart == std::wstring_view::npos || dot > nameStart);
    return std::wstring(programPath.substr(0, hasExtension ? dot : programPath.size())) + L".ini";
}

std::wstring ProgramSettingsPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return L"corvalent.ini";
        // A length equal to the buffer size means the path was cut, so the buffer doubles from 260
        // until the path fits or the size has passed 32768.
        if (length < path.size()) {
            path.resize(length);
            return SettingsPathFor(path);
        }
        if (path.size() >= 32768) return L"corvalent.ini";
        path.resize(path.size() * 2);
    }
}

FileText ReadTextFile(const std::wstring& path) {
    const win32::UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        // The difference matters to Save: a missing file is created, a failed read stops the
        // writing.
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return {missing ? FileReadResult::Missing : FileReadResult::Failed, {}};
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart > kLargestSettingsFile) return {FileReadResult::Failed, {}};
    std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (!text.empty() && (!ReadFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr) ||
                          read != text.size()))
        return {FileReadResult::Failed, {}};
    return {FileReadResult::Read, std::move(text)};
}

bool ReplaceTextFile(const std::wstring& path, std::string_view text) {
    const std::wstring temporary = TemporaryPathBeside(path);
    if (WriteWholeFile(temporary, text) &&
        MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    // Also reached when the temporary file was never created; the deletion then simply fails.
    DeleteFileW(temporary.c_str());
    return false;
}

void Settings::Load() const {
    const FileText file = ReadTextFile(path_);
    if (file.result != FileReadResult::Read) return;
    // The current globals serve as defaults, so options the file does not name stay as they are.
    ApplyOptions(ReadSettingsText(file.text, CurrentOptions()));
}

bool Settings::Save() const {
    const FileText previous = ReadTextFile(path_);
    // A file that exists but cannot be read is kept rather than replaced blindly.
    if (previous.result == FileReadResult::Failed) return false;
    return ReplaceTextFile(path_, WriteSettingsText(previous.text, CurrentOptions()));
}

}  // namespace corvalent::ui
