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

}  // namespace corvalent::testing
