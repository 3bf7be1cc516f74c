#include "target/win32/console.h"

#include <io.h>
#include <windows.h>

#include "target/win32/utf8_text.h"

namespace corvalent::win32 {
namespace {

HANDLE HandleOf(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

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

}  // namespace corvalent::win32
