#pragma once
// Dots per inch of a window and the scaling of design pixels (96 DPI) to it.
// The per-monitor services are looked up at run time, so the program still
// starts on systems that lack them (it then uses the system DPI).

#include <windows.h>

namespace corvalent::ui {

inline constexpr UINT kDesignDpi = 96;

// Design pixels at 96 DPI to pixels at `dpi`, rounded to the nearest.
constexpr int ScaleToDpi(int designPixels, UINT dpi) {
    const long long scaled = static_cast<long long>(designPixels) * dpi;
    const long long half = kDesignDpi / 2;
    return static_cast<int>(scaled >= 0 ? (scaled + half) / kDesignDpi : -((-scaled + half) / kDesignDpi));
}

// Pixels at `dpi` back to design pixels.
constexpr int UnscaleFromDpi(int pixels, UINT dpi) {
    if (dpi == 0) return pixels;
    const long long scaled = static_cast<long long>(pixels) * kDesignDpi;
    const long long half = dpi / 2;
    return static_cast<int>(scaled >= 0 ? (scaled + half) / dpi : -((-scaled + half) / dpi));
}

UINT WindowDpi(HWND window);
UINT SystemDpi();
int SystemMetricForDpi(int index, UINT dpi);

}  // namespace corvalent::ui
