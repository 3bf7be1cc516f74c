// A picture of every page of the main window, saved as a test artifact in the
// build folder (ui-screenshots), and a check that each page is the one shown.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "gui/ui_fixture.h"
#include "gui/window_capture.h"

namespace corvalent::testing {
namespace {

using ScreenshotTest = ProgramTest;

TEST_F(ScreenshotTest, EveryPageIsShownAndSaved) {
    Start();
    const auto& c = Controls();
    const wchar_t* names[] = {L"0-Modules", L"1-Usermode-Hooks", L"2-Disassembler", L"3-Class-Instance-Browser",
                              L"4-Log", L"5-GlobalOptions"};
    for (int page = 0; page < ui::kPageCount; ++page) {
        SCOPED_TRACE(page);
        SelectPage(c.pgMain, page);
        for (int other = 0; other < ui::kPageCount; ++other)
            EXPECT_EQ(IsWindowVisible(c.pages[other]) != FALSE, other == page);
        const Picture picture = SaveScreenshot(Form().Handle(), std::wstring(L"page-") + names[page]);
        ASSERT_GT(picture.width, 0);
        RECT client{};
        GetClientRect(Form().Handle(), &client);
        MapWindowPoints(Form().Handle(), nullptr, reinterpret_cast<POINT*>(&client), 2);
        // The window's own colour shows in the margin left of the page control.
        RECT pages{};
        GetWindowRect(c.pgMain, &pages);
        EXPECT_EQ(picture.At(pages.left - client.left - 2, pages.top - client.top + 40), RGB(0xA6, 0xCA, 0xF0));
    }
}

}  // namespace
}  // namespace corvalent::testing
