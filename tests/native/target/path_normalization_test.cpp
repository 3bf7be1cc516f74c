#include "target/path_normalization.h"

#include <gtest/gtest.h>

#include "support/simulated_system.h"

namespace corvalent {
namespace {

TEST(DevicePathToDosPath, Conversions) {
    testing::SimulatedSystem system;
    system.dosDevices['C'] = "\\Device\\HarddiskVolume1";
    system.dosDevices['D'] = "\\Device\\HarddiskVolume2";
    system.dosDevices['Z'] = "\\Device\\HarddiskVolume1";  // the first matching letter wins
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"\\Device\\HarddiskVolume2\\a.exe", "D:\\a.exe"},
        {"\\device\\harddiskvolume1\\WINDOWS\\x.dll", "C:\\WINDOWS\\x.dll"},
        {"\\Device\\HarddiskVolume1", "C:"},
        {"\\Device\\HarddiskVolume3\\b.exe", "\\Device\\HarddiskVolume3\\b.exe"},  // volume without letter
        {"\\Device\\HarddiskVolume10\\c.exe", "\\Device\\HarddiskVolume10\\c.exe"},  // not volume 1
        {"C:\\already\\dos.exe", "C:\\already\\dos.exe"},
        {"\\??\\C:\\windows\\system32\\ntdll.dll", "C:\\windows\\system32\\ntdll.dll"},  // Wine's answer
        {"\\??\\UNC\\server\\share", "\\??\\UNC\\server\\share"},
        {"", ""},
    };
    const DosDeviceMap map = DosDeviceMap::Read(system);
    for (const auto& c : cases) {
        EXPECT_EQ(map.ToDosPath(c.in), c.out) << c.in;
        EXPECT_EQ(DevicePathToDosPath(c.in, system), c.out) << c.in;
    }
}

TEST(NormalizeModulePath, EveryRule) {
    const SystemDirectories directories{"C:\\WINDOWS", "C:\\WINDOWS\\system32"};
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"\\??\\C:\\WINDOWS\\system32\\csrss.exe", "C:\\WINDOWS\\system32\\csrss.exe"},
        {"\\SystemRoot\\System32\\smss.exe", "C:\\WINDOWS\\System32\\smss.exe"},
        {"\\systemroot\\x.dll", "C:\\WINDOWS\\x.dll"},
        {"System32\\drivers\\x.sys", "C:\\WINDOWS\\system32\\drivers\\x.sys"},
        {"System\\x.dll", "C:\\WINDOWS\\system32\\x.dll"},
        {"\\WINDOWS\\explorer.exe", "C:\\WINDOWS\\explorer.exe"},
        {"\\windows\\notepad.exe", "C:\\WINDOWS\\notepad.exe"},
        {"D:\\tools\\a.exe", "D:\\tools\\a.exe"},
        {"Syst", "Syst"},  // shorter than every pattern
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeModulePath(c.in, directories), c.out) << c.in;

    // Results are never cut at 260 characters.
    const std::string longTail(300, 'a');
    EXPECT_EQ(NormalizeModulePath("\\SystemRoot\\" + longTail, directories), "C:\\WINDOWS\\" + longTail);
}

TEST(Wow64FilePath, TheSystemDirectoryOfA32BitProgramIsTheWow64One) {
    const SystemDirectories directories{"C:\\Windows", "C:\\Windows\\system32", "C:\\Windows\\SysWOW64"};
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"C:\\Windows\\SYSTEM32\\kernel32.dll", "C:\\Windows\\SysWOW64\\kernel32.dll"},
        {"c:\\windows\\system32\\en-US\\a.mui", "C:\\Windows\\SysWOW64\\en-US\\a.mui"},
        {"C:\\Windows\\SysWOW64\\user32.dll", "C:\\Windows\\SysWOW64\\user32.dll"},  // named as it is already
        {"C:\\Windows\\system32x\\a.dll", "C:\\Windows\\system32x\\a.dll"},           // another folder
        {"C:\\Windows\\system32", "C:\\Windows\\system32"},
        {"C:\\apps\\demo.exe", "C:\\apps\\demo.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(Wow64FilePath(c.in, directories), c.out) << c.in;
    // A system without a 32-bit system directory redirects nothing.
    EXPECT_EQ(Wow64FilePath("C:\\Windows\\system32\\a.dll", {"C:\\Windows", "C:\\Windows\\system32", ""}),
              "C:\\Windows\\system32\\a.dll");
}

TEST(SystemDirectoryFiles, OnlyFilesRightInEitherSystemDirectory) {
    const SystemDirectories directories{"C:\\Windows", "C:\\Windows\\system32", "C:\\Windows\\SysWOW64"};
    const struct {
        std::string path;
        bool inSystem;
    } cases[] = {
        {"C:\\WINDOWS\\System32\\kernel32.dll", true},
        {"c:\\windows\\syswow64\\ntdll.dll", true},
        {"C:\\Windows\\system32\\drivers\\a.sys", false},  // a folder below
        {"C:\\Windows\\system32x\\a.dll", false},
        {"C:\\Windows\\explorer.exe", false},
        {"C:\\apps\\system32\\a.dll", false},
        {"kernel32.dll", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsInSystemDirectory(c.path, directories), c.inSystem) << c.path;
    // Where there is no 32-bit system directory, an empty folder name matches no file.
    EXPECT_FALSE(IsInSystemDirectory("\\a.dll", {"C:\\Windows", "C:\\Windows\\system32", ""}));
}

}  // namespace
}  // namespace corvalent
