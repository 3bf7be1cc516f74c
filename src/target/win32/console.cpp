#include "target/win32/console.h"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cwchar>

#include "target/win32/utf8_text.h"

namespace corvalent::win32 {
namespace {

// Somewhat less than the five seconds the system waits before it ends a
// program whose console is closing.
constexpr DWORD kCloseGraceMilliseconds = 4500;

std::atomic<void (*)()> stopCallback{nullptr};
std::atomic<HANDLE> workFinished{nullptr};

HANDLE HandleOf(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

BOOL WINAPI OnConsoleEvent(DWORD event) {
    const auto onStop = stopCallback.load();
    if (onStop == nullptr) return FALSE;
    onStop();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        if (const HANDLE finished = workFinished.load()) WaitForSingleObject(finished, kCloseGraceMilliseconds);
    }
    return TRUE;
}

}  // namespace

bool IsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

bool EnableColourSequences(std::FILE* stream) {
    const HANDLE handle = HandleOf(stream);
    DWORD mode = 0;
    // Not a console window: a terminal that a pipe or Wine's Unix side passes the sequences to.
    if (!GetConsoleMode(handle, &mode)) return IsTerminal(stream);
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::string ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return {};
    return WideToUtf8(std::wstring_view(name, size));
}

std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(WideToUtf8(std::wstring_view(argv[i], wcslen(argv[i]))));
    return arguments;
}

Utf8ConsoleOutput::Utf8ConsoleOutput() {
    const UINT current = GetConsoleOutputCP();  // 0 without a console
    if (current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) previous_ = current;
}

Utf8ConsoleOutput::~Utf8ConsoleOutput() {
    if (previous_ != 0) SetConsoleOutputCP(previous_);
}

ConsoleStopHandler::ConsoleStopHandler(void (*onStop)()) : finished_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    workFinished = finished_.Get();
    stopCallback = onStop;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

ConsoleStopHandler::~ConsoleStopHandler() {
    WorkFinished();
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    stopCallback = nullptr;
    workFinished = nullptr;
}

void ConsoleStopHandler::WorkFinished() {
    if (finished_) SetEvent(finished_.Get());
}

}  // namespace corvalent::win32
