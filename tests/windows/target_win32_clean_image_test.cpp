// Clean images mapped by the system: private writable views, failures that
// say which step failed, and the same bytes as the portable image layout.
#include <gtest/gtest.h>

#include "target/win32/unique_handle.h"
#include "target/win32/win32_target_access.h"

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "pe/image_layout.h"
#include "pe/pe_image.h"

namespace corvalent::testing {
namespace {

std::string TemporaryFileWith(const std::string& text) {
    char folder[MAX_PATH];
    char path[MAX_PATH];
    if (GetTempPathA(MAX_PATH, folder) == 0 || GetTempFileNameA(folder, "cvt", 0, path) == 0) return {};
    const win32::UniqueFileHandle file(
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file || !WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return {};
    return path;
}

std::vector<std::string> DllsIn(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*.dll").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

bool IsWritable(DWORD protect) {
    return protect == PAGE_READWRITE || protect == PAGE_WRITECOPY || protect == PAGE_EXECUTE_READWRITE ||
           protect == PAGE_EXECUTE_WRITECOPY;
}

TEST(CleanImage, FailureTellsWhichStepFailed) {
    Win32TargetAccess system;
    MapFailure missing{true, 1, 1};
    EXPECT_EQ(system.MapCleanImage(system.GetSystemDirectories().system + "\\no-such-file.dll", missing), nullptr);
    EXPECT_FALSE(missing.fileOpened);
    EXPECT_EQ(missing.sectionStatus, 0);
    EXPECT_EQ(missing.viewStatus, 0);

    const std::string text = TemporaryFileWith("not an image, only text");
    ASSERT_FALSE(text.empty());
    MapFailure notImage;
    EXPECT_EQ(system.MapCleanImage(text, notImage), nullptr);
    DeleteFileA(text.c_str());
    EXPECT_TRUE(notImage.fileOpened);
    EXPECT_LT(notImage.sectionStatus, 0);
    EXPECT_EQ(notImage.viewStatus, 0);
}

TEST(CleanImage, ViewIsWritablePrivateAndUnmappedWithItsObject) {
    Win32TargetAccess system;
    const std::string path = system.GetSystemDirectories().system + "\\kernel32.dll";
    MapFailure failure;
    auto view = system.MapCleanImage(path, failure);
    ASSERT_NE(view, nullptr) << std::hex << failure.sectionStatus << " " << failure.viewStatus;
    const std::span<std::uint8_t> bytes = view->Bytes();
    ASSERT_GE(bytes.size(), 0x1000u);
    EXPECT_EQ(bytes[0], 'M');

    for (std::size_t offset = 0; offset < bytes.size();) {
        MEMORY_BASIC_INFORMATION region{};
        ASSERT_EQ(VirtualQuery(bytes.data() + offset, &region, sizeof(region)), sizeof(region));
        EXPECT_TRUE(IsWritable(region.Protect)) << "offset 0x" << std::hex << offset << ": 0x" << region.Protect;
        offset = static_cast<std::size_t>(static_cast<std::uint8_t*>(region.BaseAddress) + region.RegionSize -
                                          bytes.data());
    }

    const std::size_t last = bytes.size() - 1;
    const std::uint8_t original = bytes[last];
    bytes[0] = 'X';
    bytes[last] = static_cast<std::uint8_t>(original ^ 0xFF);
    auto second = system.MapCleanImage(path, failure);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Bytes()[0], 'M') << "a change to one view reached the file or another view";
    EXPECT_EQ(second->Bytes()[last], original);

    void* const base = bytes.data();
    view.reset();
    MEMORY_BASIC_INFORMATION after{};
    ASSERT_EQ(VirtualQuery(base, &after, sizeof(after)), sizeof(after));
    EXPECT_EQ(after.State, static_cast<DWORD>(MEM_FREE));
}

// Where an offset of the image lies, for a mismatch report.
std::string PlaceOf(const pe::PeImage& file, std::uint64_t offset) {
    if (offset < file.SizeOfHeaders()) return "headers";
    for (const pe::SectionHeader& section : file.Sections()) {
        const std::uint64_t size = std::max(section.VirtualSize, section.SizeOfRawData);
        if (offset >= section.VirtualAddress && offset < section.VirtualAddress + size)
            return "section " + pe::SectionName(section) + " + 0x" +
                   (std::ostringstream() << std::hex << offset - section.VirtualAddress).str();
    }
    return "no section";
}

struct FolderOutcome {
    int compared = 0;
    std::vector<std::string> refusedByBoth;
    int unreadable = 0;
    std::vector<std::string> mismatches;
};

// Every DLL of `folder`, mapped by the system and laid out by LayOutAsImage.
FolderOutcome CompareFolder(Win32TargetAccess& system, const std::string& folder) {
    FolderOutcome outcome;
    for (const std::string& name : DllsIn(folder)) {
        const std::string path = folder + "\\" + name;
        const auto file = system.ReadWholeFile(path);
        if (!file) {
            ++outcome.unreadable;
            continue;
        }
        const auto layout = pe::LayOutAsImage(pe::ByteView(*file));
        MapFailure failure;
        const auto view = system.MapCleanImage(path, failure);
        std::ostringstream mismatch;
        mismatch << name << ": ";
        if (!layout && !view) {
            outcome.refusedByBoth.push_back(name);
            continue;
        }
        if (!view) {
            mismatch << "the system does not map it (section 0x" << std::hex << failure.sectionStatus
                     << ", view 0x" << failure.viewStatus << ")";
            outcome.mismatches.push_back(mismatch.str());
            continue;
        }
        if (!layout) {
            outcome.mismatches.push_back(mismatch.str() + "LayOutAsImage refuses an image the system maps");
            continue;
        }
        ++outcome.compared;
        const std::span<const std::uint8_t> mapped = view->Bytes();
        const auto headers = pe::PeImage::Parse(pe::ByteView(*file), pe::Layout::File);
        if (mapped.size() != layout->size())
            mismatch << "view size 0x" << std::hex << mapped.size() << ", layout size 0x" << layout->size() << "; ";
        const std::size_t common = std::min(mapped.size(), layout->size());
        std::size_t first = common;
        std::size_t differing = 0;
        for (std::size_t i = 0; i < common; ++i) {
            if (mapped[i] == (*layout)[i]) continue;
            if (first == common) first = i;
            ++differing;
        }
        if (first < common)
            mismatch << "first difference at 0x" << std::hex << first << " (" << PlaceOf(*headers, first)
                     << "): view 0x" << int{mapped[first]} << ", layout 0x" << int{(*layout)[first]} << std::dec
                     << "; " << differing << " bytes differ";
        if (first < common || mapped.size() != layout->size()) outcome.mismatches.push_back(mismatch.str());
    }
    return outcome;
}

void ExpectAgreement(const std::string& folder, const FolderOutcome& outcome) {
    std::cout << folder << ": " << outcome.compared << " DLLs compared, " << outcome.refusedByBoth.size()
              << " refused by both, " << outcome.unreadable << " unreadable, " << outcome.mismatches.size()
              << " mismatches\n";
    if (!outcome.refusedByBoth.empty()) {
        std::cout << "refused by both:";
        for (const std::string& name : outcome.refusedByBoth) std::cout << ' ' << name;
        std::cout << '\n';
    }
    EXPECT_GT(outcome.compared, 0) << folder;
    for (const std::string& mismatch : outcome.mismatches) ADD_FAILURE() << folder << "\\" << mismatch;
}

TEST(CleanImage, SystemMappingEqualsPortableLayoutForEverySystemDll) {
    Win32TargetAccess system;
    const std::string folder = system.GetSystemDirectories().system;
    ExpectAgreement(folder, CompareFolder(system, folder));
}

#if defined(_WIN64)
// The 32-bit system DLLs, mapped as images into this 64-bit process.
TEST(CleanImage, SystemMappingEqualsPortableLayoutForEveryWow64Dll) {
    Win32TargetAccess system;
    const std::string folder = system.GetSystemDirectories().windows + "\\syswow64";
    if (DllsIn(folder).empty()) GTEST_SKIP() << "no " << folder;
    ExpectAgreement(folder, CompareFolder(system, folder));
}
#endif

}  // namespace
}  // namespace corvalent::testing
