// The Win32 seam's services about the tool's own process and machine.
#include <gtest/gtest.h>

#include "target/win32/unique_handle.h"
#include "target/win32/win32_target_access.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvalent::testing {
namespace {

bool IsDirectory(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A file in the temporary folder with given contents, removed when it goes.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::vector<std::uint8_t>& contents) {
        char folder[MAX_PATH];
        char path[MAX_PATH];
        if (GetTempPathA(MAX_PATH, folder) == 0 || GetTempFileNameA(folder, "cvt", 0, path) == 0) return;
        path_ = path;
        const win32::UniqueFileHandle file(
            CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        if (file) WriteFile(file.Get(), contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) DeleteFileA(path_.c_str());
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

TEST(Win32Host, VersionFieldsAreThoseTheSystemReports) {
    Win32TargetAccess system;
    const OsVersionFields fields = system.ReadOsVersionFields();
    EXPECT_TRUE(fields.ntFamily);
    EXPECT_GE(fields.majorVersion, 5u);

    // RtlGetVersion answers from the same process environment block.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    const auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    ASSERT_NE(rtlGetVersion, nullptr);
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    ASSERT_EQ(rtlGetVersion(&version), 0);
    EXPECT_EQ(fields.majorVersion, version.dwMajorVersion);
    EXPECT_EQ(fields.minorVersion, version.dwMinorVersion);
    EXPECT_EQ(fields.buildNumber, static_cast<std::uint16_t>(version.dwBuildNumber));
    EXPECT_EQ(fields.platformId, static_cast<std::uint32_t>(VER_PLATFORM_WIN32_NT));
}

TEST(Win32Host, PrivilegesThatExistCanBeEnabledOthersNot) {
    Win32TargetAccess system;
    EXPECT_TRUE(system.EnablePrivilege("SeDebugPrivilege", true));
    EXPECT_FALSE(system.EnablePrivilege("SeNoSuchPrivilege", true));
}

TEST(Win32Host, DriveLettersInUseHaveDeviceNamesOthersNone) {
    Win32TargetAccess system;
    const auto c = system.DosDeviceName('C');
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->rfind("\\", 0), 0u) << *c;
    EXPECT_EQ(c->find('\0'), std::string::npos);

    const DWORD inUse = GetLogicalDrives();
    char unused = 0;
    for (char letter = 'Y'; letter >= 'D' && unused == 0; --letter)
        if ((inUse & (1u << (letter - 'A'))) == 0) unused = letter;
    ASSERT_NE(unused, 0) << "every drive letter is in use";
    EXPECT_FALSE(system.DosDeviceName(unused).has_value()) << unused;
}

TEST(Win32Host, SystemDirectoriesAreDriveLetterFoldersWithoutTrailingBackslash) {
    Win32TargetAccess system;
    const SystemDirectories directories = system.GetSystemDirectories();
    for (const std::string& folder : {directories.windows, directories.system}) {
        ASSERT_GT(folder.size(), 3u);
        EXPECT_EQ(folder.substr(1, 2), ":\\") << folder;
        EXPECT_NE(folder.back(), '\\') << folder;
        EXPECT_TRUE(IsDirectory(folder)) << folder;
    }
    EXPECT_EQ(directories.system.rfind(directories.windows + "\\", 0), 0u) << directories.system;
}

TEST(Win32Host, FileExistsOnlyForFiles) {
    Win32TargetAccess system;
    const std::string folder = system.GetSystemDirectories().system;
    EXPECT_TRUE(system.FileExists(folder + "\\kernel32.dll"));
    EXPECT_FALSE(system.FileExists(folder));
    EXPECT_FALSE(system.FileExists(folder + "\\no-such-file.dll"));
}

TEST(Win32Host, ReadWholeFileReturnsExactlyTheContents) {
    Win32TargetAccess system;
    for (const std::vector<std::uint8_t>& contents :
         {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{'M', 'Z', 0, 0xFF, '\r', '\n'},
          std::vector<std::uint8_t>(100000, 0x5A)}) {
        const TemporaryFile file(contents);
        ASSERT_FALSE(file.Path().empty());
        EXPECT_EQ(system.ReadWholeFile(file.Path()), contents) << contents.size() << " bytes";
    }
}

TEST(Win32Host, ReadWholeFileFailsWhereItCannotOpenForReadingAlone) {
    Win32TargetAccess system;
    const std::string folder = system.GetSystemDirectories().system;
    EXPECT_FALSE(system.ReadWholeFile(folder + "\\no-such-file.dll").has_value());
    EXPECT_FALSE(system.ReadWholeFile(folder).has_value());

    // Someone writing the file: the read insists others may not write it.
    const TemporaryFile file({1, 2, 3});
    win32::UniqueFileHandle writer(CreateFileA(file.Path().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(writer);
    EXPECT_FALSE(system.ReadWholeFile(file.Path()).has_value());
    writer.Reset();
    EXPECT_TRUE(system.ReadWholeFile(file.Path()).has_value());
}

}  // namespace
}  // namespace corvalent::testing
