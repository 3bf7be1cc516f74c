// A picture of every page of the main window, saved as a test artifact in the
// build folder (ui-screenshots), and a check that each page is the one shown.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "gui/ui_fixture.h"
#include "gui/window_capture.h"
#include "support/child_process.h"

namespace corvalent::testing {
namespace {

// The build folder: the parent of the folder this program lies in.
std::wstring ScreenshotFolder() {
    std::wstring folder = BesideThisProgram(L"");
    folder.pop_back();
    folder = folder.substr(0, folder.find_last_of(L"\\/") + 1) + L"ui-screenshots";
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

using ScreenshotTest = ProgramTest;

// The window's client area as the screen shows it (the system draws no frame
// on a display without a window manager).
RECT ClientOnScreen(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&client), 2);
    return client;
}

TEST_F(ScreenshotTest, EveryPageIsShownAndSaved) {
    Start();
    const auto& c = Controls();
    // Above any other test's window, so the screen shows this one.
    SetWindowPos(Form().Handle(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    const wchar_t* names[] = {L"0-Modules", L"1-Usermode-Hooks", L"2-Disassembler", L"3-Class-Instance-Browser",
                              L"4-Log", L"5-GlobalOptions"};
    const std::wstring folder = ScreenshotFolder();
    for (int page = 0; page < ui::kPageCount; ++page) {
        SCOPED_TRACE(page);
        SelectPage(c.pgMain, page);
        for (int other = 0; other < ui::kPageCount; ++other)
            EXPECT_EQ(IsWindowVisible(c.pages[other]) != FALSE, other == page);
        RedrawWindow(Form().Handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        Pump(100);
        const RECT client = ClientOnScreen(Form().Handle());
        const Picture picture = CaptureScreen(client);
        ASSERT_GT(picture.width, 0);
        const std::wstring file = folder + L"\\page-" + names[page] + L".png";
        EXPECT_TRUE(SavePng(picture, file));
        // The window's own colour shows in the margin left of the page control.
        RECT pages{};
        GetWindowRect(c.pgMain, &pages);
        EXPECT_EQ(picture.At(pages.left - client.left - 2, pages.top - client.top + 40), RGB(0xA6, 0xCA, 0xF0));
    }
}

}  // namespace
}  // namespace corvalent::testing
