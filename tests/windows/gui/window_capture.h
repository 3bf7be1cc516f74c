#pragma once
// Pictures of windows for the GUI tests: a window's pixels as the window
// draws them (PrintWindow), and a PNG file of them.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvalent::testing {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, rows from the top

    COLORREF At(int x, int y) const;
};

// The window as it paints itself, non-client area included.
Picture CaptureWindow(HWND window);
// A part of the screen (what is visible there now).
Picture CaptureScreen(const RECT& area);

// Writes the picture as an uncompressed 24-bit PNG; false when the file could not be written.
bool SavePng(const Picture& picture, const std::wstring& path);

// The folder of the tests' screenshots in the build tree (ui-screenshots).
std::wstring ScreenshotFolder();
// Moves the window to the screen's top left above all others, repaints it and saves what the screen
// shows of it (its client area, or the whole window) as NAME.png in the
// screenshot folder; the picture saved.
Picture SaveScreenshot(HWND window, const std::wstring& name, bool wholeWindow = false);

}  // namespace corvalent::testing
