// Starts the real program, finds its main window by title and closes it.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "support/child_process.h"

namespace corvalent::testing {
namespace {

// The process's visible top-level window with this title, once it is shown.
HWND WaitForVisibleWindow(DWORD processId, const wchar_t* title, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (HWND window = FindWindowExW(nullptr, nullptr, nullptr, title); window != nullptr;
             window = FindWindowExW(nullptr, window, nullptr, title)) {
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == processId && IsWindowVisible(window)) return window;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

TEST(GuiStart, MainWindowOpensAndClosesCleanly) {
    auto program = ChildProcess::Start(L"corvalent.exe");
    ASSERT_TRUE(program.has_value());
    HWND window = WaitForVisibleWindow(program->Id(), L"Corvalent", kStartTimeout);
    ASSERT_NE(window, nullptr) << "no window titled \"Corvalent\" appeared";

    PostMessageW(window, WM_CLOSE, 0, 0);
    const auto exitCode = program->WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(exitCode.has_value()) << "the program did not end after its window was closed";
    EXPECT_EQ(*exitCode, 0u);
}

}  // namespace
}  // namespace corvalent::testing
