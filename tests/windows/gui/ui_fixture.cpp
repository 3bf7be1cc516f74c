/*
 * Runs the program's objects inside the test process, drives its window with messages and reads
 * back what its controls, its files and the clipboard hold. SetUp and TearDown put the options
 * back to their built-in values around each test, because those outlive the program object. Start
 * builds the program on a settings file in the fixture's scratch folder. CloseNormally then runs
 * the message loop to its end under a watchdog timer, and the helpers in between work on the live
 * window from the same thread.
 */
#include "gui/ui_fixture.h"

#include <commctrl.h>

#include <atomic>

#include "core/log.h"
#include "core/options.h"
#include "target/win32/unique_handle.h"
#include "ui/message_pump.h"
#include "ui/wide_text.h"

namespace corvalent::testing {
namespace {

constexpr UINT kLoopWatchdogMilliseconds = 30000;

struct SearchCloser {
    void operator()(HANDLE search) const { FindClose(search); }
};

// Exit code 99 marks a loop that had to be ended from outside; CloseNormally turns it into an
// empty result.
void CALLBACK EndStuckLoop(HWND, UINT, UINT_PTR, DWORD) { PostQuitMessage(99); }

}  // namespace

ScratchFolder::ScratchFolder() {
    // The process id keeps test programs running side by side apart, and the counter separates the
    // folders within one process: the second folder of process 4321 ends in "4321-1".
    static std::atomic<int> counter{0};
    wchar_t temporary[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temporary);
    path_ = std::wstring(temporary) + L"corvalent-gui-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(counter++);
    CreateDirectoryW(path_.c_str(), nullptr);
}

ScratchFolder::~ScratchFolder() {
    // FileNames has closed its search by the time it returns, so no search handle is open on the
    // folder while it is emptied. Subfolders are not listed, and one left inside would keep
    // RemoveDirectoryW from succeeding.
    for (const std::wstring& name : FileNames()) {
        const std::wstring file = File(name);
        // DeleteFileW refuses read-only files, so the attribute is cleared first.
        SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(file.c_str());
    }
    RemoveDirectoryW(path_.c_str());
}

std::vector<std::wstring> ScratchFolder::FileNames() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry{};
    const HANDLE found = FindFirstFileW(File(L"*").c_str(), &entry);
    // A failed search gives INVALID_HANDLE_VALUE, not null, so it has to be sorted out before the
    // owner below would pass it to FindClose.
    if (found == INVALID_HANDLE_VALUE) return names;
    const std::unique_ptr<void, SearchCloser> search(found);
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.emplace_back(entry.cFileName);
    } while (FindNextFileW(search.get(), &entry));
    return names;
}

std::optional<std::string> ReadFileText(const std::wstring& path) {
    const win32::UniqueFileHandle file(
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return std::nullopt;
    std::string text;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file.Get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) text.append(buffer, read);
    return text;
}

bool WriteFileText(const std::wstring& path, const std::string& text) {
    const win32::UniqueFileHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    return file && WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

void Pump(DWORD milliseconds) { ui::DelayPumping(milliseconds); }

bool PumpUntil(const std::function<bool()>& condition, DWORD timeoutMilliseconds) {
    const DWORD start = GetTickCount();
    while (!condition()) {
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32. The condition is tested before the time, so one that already holds succeeds
        // even with a timeout of 0.
        if (GetTickCount() - start > timeoutMilliseconds) return false;
        ui::DelayPumping(10);
    }
    return true;
}

std::string Text(HWND window) { return ui::Narrow(ui::WindowText(window)); }

bool IsChecked(HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

std::vector<std::string> RichEditLines(HWND richEdit) {
    std::vector<std::string> lines;
    std::string text = Text(richEdit);
    std::string line;
    for (const char c : text) {
        // Dropping line feeds and ending lines at carriage returns treats "\r\n" and a lone "\r"
        // alike. "a\r\r\nb" gives "a", an empty line and "b"; an empty rest after the last line
        // end adds nothing.
        if (c == '\n') continue;
        if (c == '\r') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

CHARFORMAT2W RichEditLineFormat(HWND richEdit, int line) {
    const auto start = static_cast<LONG>(SendMessageW(richEdit, EM_LINEINDEX, static_cast<WPARAM>(line), 0));
    CHARRANGE range{start, start + 1};
    // The format can be asked for the selection, so the line's first character is selected. This
    // moves the control's selection and does not restore it.
    SendMessageW(richEdit, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&range));
    CHARFORMAT2W format{};
    format.cbSize = sizeof(format);
    SendMessageW(richEdit, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    return format;
}

std::string StatusText(HWND statusBar) {
    // The low word is the text's length without its terminator; the high word holds the drawing
    // type. The buffer gets one more character for the terminator, which the resize below cuts off
    // again.
    const auto length = LOWORD(SendMessageW(statusBar, SB_GETTEXTLENGTHW, 0, 0));
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    SendMessageW(statusBar, SB_GETTEXTW, 0, reinterpret_cast<LPARAM>(text.data()));
    text.resize(length);
    return ui::Narrow(text);
}

std::string ListItemText(HWND list, int row, int column) {
    wchar_t buffer[512] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buffer;
    // Texts of more than 511 characters come back cut, as the terminator takes the last place.
    item.cchTextMax = static_cast<int>(std::size(buffer));
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return ui::Narrow(buffer);
}

int ListRowCount(HWND list) { return static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

namespace {

template <typename Char>
std::basic_string<Char> ClipboardData(UINT format) {
    std::basic_string<Char> text;
    if (!OpenClipboard(nullptr)) return text;
    if (HANDLE data = GetClipboardData(format)) {
        if (const auto* locked = static_cast<const Char*>(GlobalLock(data))) {
            // The text is copied while the memory is locked, because the handle belongs to the
            // clipboard and must not be used once that is closed.
            text = locked;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

}  // namespace

std::string ClipboardAnsiText() { return ClipboardData<char>(CF_TEXT); }
std::wstring ClipboardUnicodeText() { return ClipboardData<wchar_t>(CF_UNICODETEXT); }

void SelectPage(HWND pageControl, int page) {
    // TCM_SETCURSEL would change the tab without the selection notifications that a click sends to
    // the parent.
    SendMessageW(pageControl, TCM_SETCURFOCUS, static_cast<WPARAM>(page), 0);
}

void ProgramTest::SetUp() {
    ResetOptionsToBuiltIn();
    ClearLog();  // a new run's log starts plain, whatever an earlier test logged
}

void ProgramTest::TearDown() {
    // The program goes first, so that nothing it does while being destroyed can change the options
    // after their reset.
    program_.reset();
    ResetOptionsToBuiltIn();
}

ui::Program& ProgramTest::Start(bool show) {
    program_ = std::make_unique<ui::Program>(GetModuleHandleW(nullptr), SettingsPath());
    if (show) program_->Show(SW_SHOWNOACTIVATE);
    return *program_;
}

std::optional<int> ProgramTest::CloseNormally() {
    // Posted, not sent, so that the close is handled inside the loop started below rather than
    // before it runs.
    PostMessageW(Form().Handle(), WM_CLOSE, 0, 0);
    const UINT_PTR watchdog = SetTimer(nullptr, 0, kLoopWatchdogMilliseconds, EndStuckLoop);
    const int exitCode = program_->RunMessageLoop();
    KillTimer(nullptr, watchdog);
    // A stuck loop leaves without Finish, so the work of a normal end is not done in that case.
    if (exitCode == 99) return std::nullopt;
    program_->Finish();
    return exitCode;
}

}  // namespace corvalent::testing
