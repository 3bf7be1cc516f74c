#include "target/win32/files.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "core/log.h"
#include "target/win32/utf8_text.h"
#include "target/win32/unique_handle.h"

namespace corvalent::win32 {
namespace {

constexpr DWORD kDosDeviceChars = 4096;
constexpr std::uint64_t kMaxFileSize = 1ull << 30;

using DirectoryQuery = UINT(WINAPI*)(LPWSTR, UINT);

std::string DirectoryWithoutTrailingBackslash(DirectoryQuery query) {
    std::wstring buffer(MAX_PATH, L'\0');
    UINT length = query(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length >= buffer.size()) {  // too small: the answer is the size needed
        buffer.assign(length, L'\0');
        length = query(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length >= buffer.size()) return {};
    }
    std::wstring_view directory(buffer.data(), length);
    while (!directory.empty() && directory.back() == L'\\') directory.remove_suffix(1);
    return WideToUtf8(directory);
}

// The 32-bit system directory of a 64-bit system; empty on a 32-bit one (or
// one that predates WOW64 and lacks the function).
std::string Wow64SystemDirectory() {
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    const auto query = reinterpret_cast<DirectoryQuery>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "GetSystemWow64DirectoryW")));
    return query != nullptr ? DirectoryWithoutTrailingBackslash(query) : std::string();
}

}  // namespace

std::optional<std::string> DosDeviceOf(char driveLetter) {
    const char drive[] = {driveLetter, ':', '\0'};
    std::string targets(kDosDeviceChars, '\0');
    const DWORD length = QueryDosDeviceA(drive, targets.data(), kDosDeviceChars);
    if (length == 0) return std::nullopt;
    // The answer is a list of zero-terminated names; the first is current.
    targets.resize(strnlen(targets.data(), std::min<std::size_t>(length, targets.size())));
    return targets;
}

SystemDirectories ReadSystemDirectories() {
    return {DirectoryWithoutTrailingBackslash(GetWindowsDirectoryW),
            DirectoryWithoutTrailingBackslash(GetSystemDirectoryW), Wow64SystemDirectory()};
}

bool IsExistingFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(Utf8ToWide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::vector<std::uint8_t>> ReadFileContents(const std::string& path) {
    const UniqueFileHandle file(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart < 0 ||
        static_cast<std::uint64_t>(size.QuadPart) > kMaxFileSize)
        return std::nullopt;
    std::vector<std::uint8_t> contents;
    try {
        contents.resize(static_cast<std::size_t>(size.QuadPart));
    } catch (const std::bad_alloc&) {
        LogErrorFmt("Not enough memory to read %s (0x%x bytes)", path, static_cast<std::uint64_t>(size.QuadPart));
        return std::nullopt;
    }
    std::size_t done = 0;
    while (done < contents.size()) {
        DWORD read = 0;
        const auto wanted = static_cast<DWORD>(contents.size() - done);
        if (!ReadFile(file.Get(), contents.data() + done, wanted, &read, nullptr) || read == 0)
            return std::nullopt;
        done += read;
    }
    return contents;
}

}  // namespace corvalent::win32
