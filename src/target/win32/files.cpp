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

std::optional<FileStamp> FileStampOf(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::nullopt;
    const auto join = [](DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; };
    return FileStamp{join(data.nFileSizeHigh, data.nFileSizeLow),
                     join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime)};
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

FileWriteStatus WriteFileContents(const std::string& path, std::span<const std::uint8_t> bytes, bool replace) {
    const std::wstring wide = Utf8ToWide(path);
    // Replacing removes the old name first, so that a link left there is
    // removed rather than followed; the new file is then created only where
    // no name exists.
    if (replace && !DeleteFileW(wide.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return FileWriteStatus::Failed;
    UniqueFileHandle file(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? FileWriteStatus::Exists
                                                                            : FileWriteStatus::Failed;
    }
    constexpr std::size_t kChunk = 1u << 24;
    for (std::size_t done = 0; done < bytes.size();) {
        const auto wanted = static_cast<DWORD>(std::min(kChunk, bytes.size() - done));
        DWORD written = 0;
        if (!WriteFile(file.Get(), bytes.data() + done, wanted, &written, nullptr) || written == 0) {
            file.Reset();
            DeleteFileW(wide.c_str());
            return FileWriteStatus::Failed;
        }
        done += written;
    }
    return FileWriteStatus::Written;
}

bool MakeFolder(const std::string& path) {
    const std::wstring wide = Utf8ToWide(path);
    if (CreateDirectoryW(wide.c_str(), nullptr)) return true;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace corvalent::win32
